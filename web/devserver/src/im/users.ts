// `/user/`: user info and the user's own commands.
import type { Messaging } from "./messaging.ts";
import { given, num, obj, str, strs, type Rest } from "./rest.ts";
import { mapOf, type ImState } from "./state.ts";
import { actingFor } from "./access.ts";

interface Command {
  type: number;
  createTime: number;
  uuid: string;
  value: string;
  ex: string;
}

export function installUsers(
  rest: Rest,
  state: ImState,
  messaging: Messaging,
  friendsOf: (userID: string) => string[],
): void {
  const commands = new Map<string, Map<string, Command>>();
  const commandsOf = (userID: string) => mapOf(commands, userID);

  rest.on("/user/get_users_info", (_caller, body) => ({
    usersInfo: strs(body, "userIDs")
      .filter((id) => state.users.has(id))
      .map((id) => state.users.get(id)),
  }));

  rest.on("/user/update_user_info_ex", (caller, body) => {
    const info = obj(body, "userInfo");
    const userID = actingFor(caller, info, "userID");
    const user = state.user(userID);
    for (const field of ["nickname", "faceURL", "ex"] as const) {
      const value = given<string>(info, field);
      if (value !== undefined) user[field] = value;
    }
    const recvOpt = given<number>(info, "globalRecvMsgOpt");
    if (recvOpt !== undefined) user.globalRecvMsgOpt = recvOpt;
    messaging.notify(userID, 1303, { userID }, { userIDs: [userID] });
    for (const friend of friendsOf(userID)) {
      messaging.notify(userID, 1303, { userID }, { userIDs: [friend, userID] });
    }
    return {};
  });

  const commandKey = (body: { type: number; uuid: string }) => `${body.type}\u0000${body.uuid}`;
  const changeCommand = (
    path: string,
    contentType: number,
    change: (map: Map<string, Command>, command: Command) => void,
  ) =>
    rest.on(path, (caller, body) => {
      const userID = actingFor(caller, body, "userID");
      const command: Command = {
        type: num(body, "type"),
        createTime: Date.now(),
        uuid: str(body, "uuid"),
        value: given<string>(body, "value") ?? "",
        ex: given<string>(body, "ex") ?? "",
      };
      change(commandsOf(userID), command);
      messaging.notify(userID, contentType, { fromUserID: userID, toUserID: userID }, { userIDs: [userID] });
      return {};
    });
  changeCommand("/user/process_user_command_add", 1305, (map, command) =>
    map.set(commandKey(command), command),
  );
  changeCommand("/user/process_user_command_update", 1307, (map, command) => {
    const existing = map.get(commandKey(command));
    if (existing) map.set(commandKey(command), { ...existing, value: command.value, ex: command.ex });
  });
  changeCommand("/user/process_user_command_delete", 1306, (map, command) => map.delete(commandKey(command)));

  rest.on("/user/process_user_command_get_all", (caller, body) => {
    const userID = actingFor(caller, body, "userID");
    return { CommandResp: [...commandsOf(userID).values()] };
  });
}
