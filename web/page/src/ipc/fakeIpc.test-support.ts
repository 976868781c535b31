import type { Invoke } from "./transport";

export const NATIVE_COMMANDS = [
  "e2ee_new",
  "e2ee_free",
  "e2ee_create_credential",
  "e2ee_generate_key_packages",
  "e2ee_group_create",
  "e2ee_group_add",
  "e2ee_group_remove",
  "e2ee_group_from_welcome",
  "e2ee_stage_join",
  "e2ee_stage_change",
  "e2ee_stage_found",
  "e2ee_has_staged",
  "e2ee_merge_staged",
  "e2ee_discard_staged",
  "e2ee_delete_group",
  "e2ee_encrypt",
  "e2ee_process",
  "e2ee_process_batch",
  "e2ee_export",
  "e2ee_group_members",
  "e2ee_group_epoch",
  "e2ee_fingerprint",
  "e2ee_device_identity",
  "e2ee_adopt_device_id",
  "zelquin_set_device_id",
  "zelquin_auth_info",
  "zelquin_log_line",
  "set_unread_badge",
  "zelquin_account_login",
  "zelquin_search_users",
  "zelquin_api_post",
  "zelquin_qr_create",
  "zelquin_qr_poll",
  "desktop_login_create",
  "desktop_login_poll",
] as const;

export type NativeCommand = (typeof NATIVE_COMMANDS)[number];

type Handler = (args: Record<string, unknown>) => unknown;

// A stand-in for the native command surface: answers from handlers a test installs, records every call,
// and refuses unknown names with the native side's own text. The two comfort commands answer null.
export class FakeIpc {
  readonly calls: Array<{ command: string; args: Record<string, unknown> }> = [];
  private readonly handlers = new Map<string, Handler>([
    ["zelquin_log_line", () => null],
    ["set_unread_badge", () => null],
  ]);

  on(command: NativeCommand, handler: Handler): this {
    this.handlers.set(command, handler);
    return this;
  }

  readonly invoke: Invoke = async (command, args = {}) => {
    if (!(NATIVE_COMMANDS as readonly string[]).includes(command)) throw `Command ${command} not found`;
    this.calls.push({ command, args });
    const handler = this.handlers.get(command);
    if (!handler) throw `fake ipc: no answer for ${command}`;
    return await handler(args);
  };

  callsOf(command: NativeCommand): Array<Record<string, unknown>> {
    return this.calls.filter((call) => call.command === command).map((call) => call.args);
  }
}
