// The local message search over a database alone, for measuring it in a browser without a sign-in.
import { Db } from "./db.ts";
import { searchLocalMessages } from "./messaging.ts";
import type { Session } from "./session.ts";
import type { DatabaseCall, Timers } from "../database/invoke.ts";

export function localMessageSearch(
  call: DatabaseCall,
  timers: Timers,
): (searchText: string) => Promise<string> {
  // The search reads nothing of the session but its database.
  const session = { db: new Db(call, timers) } as unknown as Session;
  return (searchText) => searchLocalMessages(session, searchText);
}
