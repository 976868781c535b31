// The two recurring sync answers: an incremental list (here: unchanged, or the full list) and a
// full id list.
import { num, str } from "./rest.ts";
import type { Json, Versions } from "./state.ts";

export function incremental<T>(
  versions: Versions,
  key: string,
  body: Json,
  list: () => T[],
  extra: Json = {},
): Json {
  const version = versions.get(key);
  const unchanged = str(body, "versionID") === versions.versionID && num(body, "version") === version;
  return unchanged
    ? { version, versionID: versions.versionID, full: false, ...extra }
    : { version, versionID: versions.versionID, full: true, insert: list(), ...extra };
}

export function fullIDs(versions: Versions, key: string, idsKey: string, ids: string[]): Json {
  return { version: versions.get(key), versionID: versions.versionID, equal: false, [idsKey]: ids };
}
