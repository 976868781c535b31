import { shellInvoke, type Invoke } from "./transport";
import type {
  AccountLoginReq,
  AuthInfo,
  CommitBundle,
  DesktopLoginSession,
  DeviceIdentity,
  LoginCreds,
  LoginPollResult,
  ProcessResult,
  QrCreateResult,
  UserRow,
} from "./types";

// Typed wrappers over the 35 native commands. Byte values travel as standard base64 text; a failure
// rejects with the command's error text.
export function createIpc(invoke: Invoke) {
  const call = <T>(command: string, args: Record<string, unknown> = {}) =>
    invoke(command, args) as Promise<T>;
  return {
    e2eeNew: (storagePath: string) => call<null>("e2ee_new", { storagePath }),
    e2eeFree: () => call<null>("e2ee_free"),
    e2eeCreateCredential: (userId: string, deviceId: string) =>
      call<string>("e2ee_create_credential", { userId, deviceId }),
    e2eeGenerateKeyPackages: (n: number) => call<string[]>("e2ee_generate_key_packages", { n }),
    e2eeGroupCreate: (groupId: string, keyPackages: string[]) =>
      call<CommitBundle>("e2ee_group_create", { groupId, keyPackages }),
    e2eeGroupAdd: (groupId: string, keyPackages: string[]) =>
      call<CommitBundle>("e2ee_group_add", { groupId, keyPackages }),
    e2eeGroupRemove: (groupId: string, leafIndexes: number[]) =>
      call<string>("e2ee_group_remove", { groupId, leafIndexes }),
    e2eeGroupFromWelcome: (welcome: string, groupId?: string) =>
      call<string>("e2ee_group_from_welcome", { welcome, groupId }),
    e2eeStageJoin: (groupId: string, groupInfo: string) =>
      call<string>("e2ee_stage_join", { groupId, groupInfo }),
    e2eeStageChange: (groupId: string, keyPackages: string[], leafIndexes: number[]) =>
      call<string>("e2ee_stage_change", { groupId, keyPackages, leafIndexes }),
    e2eeStageFound: (groupId: string, keyPackages: string[]) =>
      call<string>("e2ee_stage_found", { groupId, keyPackages }),
    e2eeHasStaged: (groupId: string) => call<boolean>("e2ee_has_staged", { groupId }),
    e2eeMergeStaged: (groupId: string) => call<number>("e2ee_merge_staged", { groupId }),
    e2eeDiscardStaged: (groupId: string) => call<null>("e2ee_discard_staged", { groupId }),
    e2eeDeleteGroup: (groupId: string) => call<null>("e2ee_delete_group", { groupId }),
    e2eeEncrypt: (groupId: string, plaintext: string) => call<string>("e2ee_encrypt", { groupId, plaintext }),
    e2eeProcess: (message: string) => call<ProcessResult>("e2ee_process", { message }),
    e2eeProcessBatch: (groupId: string, messages: string[]) =>
      call<Array<ProcessResult | { error: string }>>("e2ee_process_batch", { groupId, messages }),
    e2eeExport: (groupId: string, label: string, length: number) =>
      call<string>("e2ee_export", { groupId, label, length }),
    e2eeGroupMembers: (groupId: string) => call<string>("e2ee_group_members", { groupId }),
    e2eeGroupEpoch: (groupId: string) => call<number>("e2ee_group_epoch", { groupId }),
    e2eeFingerprint: (groupId: string) => call<string>("e2ee_fingerprint", { groupId }),
    e2eeDeviceIdentity: () => call<DeviceIdentity>("e2ee_device_identity"),
    e2eeAdoptDeviceId: (deviceId: string) => call<null>("e2ee_adopt_device_id", { deviceId }),
    zelquinSetDeviceId: (deviceId: string) => call<null>("zelquin_set_device_id", { deviceId }),
    zelquinAuthInfo: () => call<AuthInfo>("zelquin_auth_info"),
    zelquinLogLine: (line: string) => call<null>("zelquin_log_line", { line }),
    setUnreadBadge: (count: number) => call<null>("set_unread_badge", { count }),
    zelquinAccountLogin: (apiBaseUrl: string | null, req: AccountLoginReq) =>
      call<LoginCreds>("zelquin_account_login", { apiBaseUrl, req }),
    zelquinSearchUsers: (apiBaseUrl: string | null, token: string, keyword: string, page?: number) =>
      call<UserRow[]>("zelquin_search_users", { apiBaseUrl, token, keyword, page: page ?? null }),
    zelquinApiPost: (apiBaseUrl: string | null, token: string, path: string, body: unknown) =>
      call<unknown>("zelquin_api_post", { apiBaseUrl, token, path, body: body ?? null }),
    zelquinQrCreate: (expireSeconds?: number) =>
      call<QrCreateResult>("zelquin_qr_create", { expireSeconds: expireSeconds ?? null }),
    zelquinQrPoll: (sessionToken: string) => call<LoginPollResult>("zelquin_qr_poll", { sessionToken }),
    desktopLoginCreate: (args: {
      apiBaseUrl: string | null;
      platformId: number;
      deviceId: string;
      deviceModel: string;
      appVersion: string;
    }) => call<DesktopLoginSession>("desktop_login_create", args),
    desktopLoginPoll: (apiBaseUrl: string | null, uuid: string, pollSecret: string) =>
      call<LoginPollResult>("desktop_login_poll", { apiBaseUrl, uuid, pollSecret }),
  };
}

export type Ipc = ReturnType<typeof createIpc>;

let transport: Invoke = shellInvoke;

// The native commands by name, through the current transport (the engine bridge calls them so).
export const nativeInvoke: Invoke = (command, args, options) => transport(command, args, options);

// The page-wide instance. Tests point it at a fake with setIpcTransport.
export const ipc: Ipc = createIpc(nativeInvoke);

export function setIpcTransport(invoke: Invoke | null): void {
  transport = invoke ?? shellInvoke;
}
