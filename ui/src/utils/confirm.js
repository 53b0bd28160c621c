import { ElMessageBox } from 'element-plus'

// Asks before a destructive action with a warning box. Resolves with true
// when the user confirmed; dismissing the box in any way is false.
export async function confirmAction(text, title, confirmButtonText) {
  try {
    await ElMessageBox.confirm(text, title, { type: 'warning', confirmButtonText, cancelButtonText: '取消' })
    return true
  } catch {
    return false
  }
}
