// A fake host for page tests: records every request in order and answers from a table.
// An answer may return a value or a promise, or throw a string to fail like the host.
import { setHostRequest } from '@/host/bridge'

export interface HostCall {
  cmd: string
  args: Record<string, unknown>
}

export type HostAnswers = Record<string, (args: Record<string, unknown>) => unknown>

export function recordingHost(answers: HostAnswers) {
  const calls: HostCall[] = []
  setHostRequest(async (cmd, args) => {
    calls.push({ cmd, args })
    const answer = answers[cmd]
    if (!answer) throw `API \`${cmd}\` is not in the allow-list`
    return answer(args)
  })
  return {
    calls,
    cmds: () => calls.map((c) => c.cmd),
    of: (cmd: string) => calls.filter((c) => c.cmd === cmd),
  }
}

/** An answer that fails with the given host error text. */
export const fail = (text: string) => () => {
  throw text
}

/** The text of the bytes a writeFileContents request carried. */
export function writtenText(call: HostCall): string {
  return new TextDecoder().decode(new Uint8Array(call.args.contents as number[]))
}
