// The demo back end behind the local-server bridge: answers a command by its
// wire name (`list_files`) and argument object, the way `zorvane-cli serve`
// does, so a built page can be shown with the demo data through
// scripts/page-server.mjs (the built page itself holds no demo data).
import { OPERATIONS } from '../src/api/client.js'
import { mockApi } from './mock.js'

const byCommand = new Map(OPERATIONS.map(([op, command, keys]) => [command, [op, keys]]))

export async function demoCommand(name, args) {
  const entry = byCommand.get(name)
  if (!entry) throw `未知命令: ${name}`
  const [op, keys] = entry
  return mockApi[op](...keys.map((k) => args?.[k] ?? null))
}
