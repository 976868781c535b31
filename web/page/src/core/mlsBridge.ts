import { errorText } from "../errorText";
import type { Invoke } from "../ipc/transport";

// The engine bridge: one page function per engine command. Positional arguments become the command's
// named arguments in table order; the answer is always a JSON text {errCode, errMsg, data}.
export const MLS_BRIDGE: ReadonlyArray<readonly [fn: string, command: string, keys: readonly string[]]> = [
  ["zqMlsNew", "e2ee_new", ["storagePath"]],
  ["zqMlsFree", "e2ee_free", []],
  ["zqMlsCreateCredential", "e2ee_create_credential", ["userId", "deviceId"]],
  ["zqMlsGenerateKeyPackages", "e2ee_generate_key_packages", ["n"]],
  ["zqMlsGroupCreate", "e2ee_group_create", ["groupId", "keyPackages"]],
  ["zqMlsGroupFromWelcome", "e2ee_group_from_welcome", ["welcome", "groupId"]],
  ["zqMlsGroupAdd", "e2ee_group_add", ["groupId", "keyPackages"]],
  ["zqMlsGroupRemove", "e2ee_group_remove", ["groupId", "leafIndexes"]],
  ["zqMlsEncrypt", "e2ee_encrypt", ["groupId", "plaintext"]],
  ["zqMlsProcess", "e2ee_process", ["message"]],
  ["zqMlsProcessBatch", "e2ee_process_batch", ["groupId", "messages"]],
  ["zqMlsGroupEpoch", "e2ee_group_epoch", ["groupId"]],
  ["zqMlsGroupMembers", "e2ee_group_members", ["groupId"]],
  ["zqMlsExport", "e2ee_export", ["groupId", "label", "length"]],
  ["zqMlsStageFound", "e2ee_stage_found", ["groupId", "keyPackages"]],
  ["zqMlsStageChange", "e2ee_stage_change", ["groupId", "keyPackages", "leafIndexes"]],
  ["zqMlsStageJoin", "e2ee_stage_join", ["groupId", "groupInfo"]],
  ["zqMlsMergeStaged", "e2ee_merge_staged", ["groupId"]],
  ["zqMlsDiscardStaged", "e2ee_discard_staged", ["groupId"]],
  ["zqMlsHasStaged", "e2ee_has_staged", ["groupId"]],
  ["zqMlsDeleteGroup", "e2ee_delete_group", ["groupId"]],
  ["zqMlsFingerprint", "e2ee_fingerprint", ["groupId"]],
];

export function installMlsBridge(
  invoke: Invoke,
  target: Record<string, unknown> = globalThis as never,
): void {
  for (const [fn, command, keys] of MLS_BRIDGE) {
    target[fn] = async (...args: unknown[]): Promise<string> => {
      const named = Object.fromEntries(keys.map((key, index) => [key, args[index]]));
      try {
        const data = await invoke(command, named);
        return JSON.stringify({ errCode: 0, errMsg: "", data: data ?? null });
      } catch (failure) {
        return JSON.stringify({ errCode: 1, errMsg: errorText(failure), data: null });
      }
    };
  }
}
