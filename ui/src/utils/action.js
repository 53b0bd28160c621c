import { ElMessage } from 'element-plus'
import { messageOf } from '../api/client.js'

// Runs one user action (its command and what follows it). A failure anywhere
// in it is shown as an error toast with the back end's message; the action
// stops there and whatever it left open (a dialog) stays open. Resolves with
// true when the action ran to its end.
export async function runAction(work) {
  try {
    await work()
    return true
  } catch (e) {
    ElMessage.error(messageOf(e))
    return false
  }
}
