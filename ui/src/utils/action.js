import { ElMessage } from 'element-plus'
import { messageOf } from '../api/client.js'
import { isCancelMessage } from '../state/work.js'

// An action that failed, as its error toast: what was tried, then the back
// end's own message unchanged ("回滚失败：Operation not permitted"). Work the
// user cancelled did not fail: its answer ("快照已取消") is an info toast.
export function showFailure(what, err) {
  const message = messageOf(err)
  if (isCancelMessage(message)) ElMessage.info(message)
  else ElMessage.error(what + '失败：' + message)
}

// Runs one user action (its command and what follows it). A failure anywhere
// in it is shown as an error toast naming the action (`what`, e.g. "回滚");
// the action stops there and whatever it left open (a dialog) stays open.
// Resolves with true when the action ran to its end.
export async function runAction(what, work) {
  try {
    await work()
    return true
  } catch (e) {
    showFailure(what, e)
    return false
  }
}
