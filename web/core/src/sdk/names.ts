// Names and pictures of users and groups for new conversations, asked of the server once per login.
import { anyRecord, type ApiPost } from "../connection/api.ts";
import { Context } from "../connection/context.ts";

export interface Shown {
  name: string;
  faceURL: string;
}

export interface Names {
  user(userID: string): Promise<Shown>;
  group(groupID: string): Promise<Shown>;
  forget(id: string): void;
}

export function serverNames(api: ApiPost, newOperationID: () => string): Names {
  const cache = new Map<string, Shown>();
  const ask = async (key: string, path: string, body: unknown, list: string, nameKey: string) => {
    const known = cache.get(key);
    if (known) return known;
    const answer = await api(Context.background(newOperationID()), path, body, anyRecord);
    const first = answer.ok
      ? ((answer.value?.[list] as Record<string, unknown>[] | undefined)?.[0] ?? {})
      : {};
    const shown = { name: String(first[nameKey] ?? ""), faceURL: String(first.faceURL ?? "") };
    if (answer.ok) cache.set(key, shown);
    return shown;
  };
  return {
    user: (userID) =>
      ask(`u:${userID}`, "/user/get_users_info", { userIDs: [userID] }, "usersInfo", "nickname"),
    group: (groupID) =>
      ask(`g:${groupID}`, "/group/get_groups_info", { groupIDs: [groupID] }, "groupInfos", "groupName"),
    forget: (id) => {
      cache.delete(`u:${id}`);
      cache.delete(`g:${id}`);
    },
  };
}
