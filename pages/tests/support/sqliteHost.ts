// A fake host whose SQL layer is a real SQLite database (sql.js, in memory): statements
// run for real, so a test checks what they do rather than how they are spelt.
import initSqlJs, { type BindParams } from 'sql.js'
import { recordingHost, type HostAnswers } from './recordingHost'

const SQL = await initSqlJs()

export function sqliteHost(extra: HostAnswers = {}) {
  const db = new SQL.Database()

  // Fails with plain text, as the host's SQL layer does.
  function run<T>(work: () => T): T {
    try {
      return work()
    } catch (e) {
      throw e instanceof Error ? e.message : String(e)
    }
  }

  function select(query: string, values: unknown[] = []): Record<string, unknown>[] {
    return run(() => {
      const stmt = db.prepare(query)
      try {
        stmt.bind(values as BindParams)
        const rows: Record<string, unknown>[] = []
        while (stmt.step()) rows.push(stmt.getAsObject())
        return rows
      } finally {
        stmt.free()
      }
    })
  }

  const host = recordingHost({
    'sql.load': (args) => args.db,
    'sql.execute': (args) =>
      run(() => {
        db.run(args.query as string, args.values as BindParams)
        return [db.getRowsModified(), 0]
      }),
    'sql.select': (args) => select(args.query as string, args.values as unknown[]),
    ...extra,
  })
  return { ...host, select }
}
