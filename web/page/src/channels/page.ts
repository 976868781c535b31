import { accountsStore } from "../accounts/accountsStore";
import { loadServerConfig } from "../config/serverConfig";
import { ipc } from "../ipc/ipc";
import { createChannelApi } from "./channelApi";

// The channel service at the platform address, with the active account's platform token.
export const channelApi = createChannelApi((path, body) =>
  ipc.zelquinApiPost(
    loadServerConfig().authUrl,
    accountsStore.activeAccount()?.zelquinToken ?? "",
    path,
    body,
  ),
);
