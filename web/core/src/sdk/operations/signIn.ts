// Sign-in exports: configuration, login, logout and the connection's switches.
import { WsSetBackgroundStatus } from "../../connection/frames.ts";
import { Empty, SetAppBackgroundStatusReq } from "../../connection/messages.ts";
import { parseConfig } from "../config.ts";
import { must } from "../errors.ts";
import { text, type Kit, type Operations } from "./kit.ts";

export function signInOperations({ core, session }: Kit): Operations {
  return {
    initSDK: async (_ctx, [configText]) => {
      const parsed = parseConfig(text(configText, "IMConfig"));
      // A refused configuration leaves none, so a later login cannot start.
      core.configure(parsed.ok ? parsed.value : undefined);
      must(parsed);
      return undefined;
    },
    login: async (ctx, [userID, token]) => {
      must(await core.login(ctx, text(userID, "user id"), text(token, "token")));
      return undefined;
    },
    logout: async (ctx) => {
      must(await core.logout(ctx));
      return undefined;
    },
    // Answered as a list, like the message creators: the page takes the first element.
    getLoginStatus: async () => [core.loginStatus],
    setAppBackgroundStatus: async (ctx, [isBackground]) => {
      const s = session();
      const background = isBackground === true;
      // Reconnects carry the flag in their address; the open connection is told at once.
      s.conn.SetBackground(background);
      if (s.conn.IsConnected())
        must(
          await s.conn.SendReqWaitResp(
            ctx,
            SetAppBackgroundStatusReq,
            { userID: s.userID, isBackground: background },
            WsSetBackgroundStatus,
            Empty,
          ),
        );
      return undefined;
    },
    networkStatusChanged: async (ctx) => {
      session().conn.Close(ctx);
      return undefined;
    },
  };
}
