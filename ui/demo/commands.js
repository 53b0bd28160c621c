// The demo back end behind the local-server bridge: answers a command by its
// wire name (`list_files`) and argument object, the way `zorvane-cli serve`
// does, so a built page can be shown with the demo data through
// scripts/page-server.mjs (the built page itself holds no demo data).
import { OPERATIONS } from '../src/api/client.js'
import { fileListColumns } from '../src/api/fileList.js'
import { mockApi } from './mock.js'

const byCommand = new Map(OPERATIONS.map(([op, command, keys]) => [command, [op, keys]]))

export async function demoCommand(name, args) {
  const entry = byCommand.get(name)
  if (!entry) throw `未知命令: ${name}`
  const [op, keys] = entry
  const answer = await mockApi[op](...keys.map((k) => args?.[k] ?? null))
  // As the back end does: the file list in columns when they are asked for.
  return name === 'list_files' && args?.columns === true ? fileListColumns(answer) : answer
}
