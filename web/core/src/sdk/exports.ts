// The call convention of the core's exports: operation id first, a promise of the result, a
// rejection record {errCode, errMsg, operationID} on failure; and their installation in order.
import { Context } from "../connection/context.ts";
import { ErrInternal, ImError } from "../connection/errors.ts";
import { newOperationID } from "../connection/longConn.ts";
import type { EventCallback } from "./emitter.ts";
import { Failure, notSupported, rejection } from "./errors.ts";
import { EXPORT_NAMES, type ExportName } from "./exportNames.ts";
import { contactOperations } from "./operations/contacts.ts";
import { groupOperations } from "./operations/groups.ts";
import { makeKit, type Args, type Operation, type Operations } from "./operations/kit.ts";
import { messageOperations } from "./operations/messages.ts";
import { signInOperations } from "./operations/signIn.ts";
import type { ImCore } from "./session.ts";

export { EXPORT_NAMES, type ExportName };

/** The operations of every export; those left out reject as not supported. */
export function operations(core: ImCore): Operations {
  const kit = makeKit(core);
  return {
    ...signInOperations(kit),
    ...messageOperations(kit),
    ...groupOperations(kit),
    ...contactOperations(kit),
  };
}

/** Runs one export: logs it in development builds, and turns every failure into its rejection record. */
export function exportFunction(core: ImCore, name: ExportName, operation: Operation | undefined) {
  const { log, clock } = core.deps;
  return async (operationID: unknown, ...args: Args): Promise<unknown> => {
    const op = typeof operationID === "string" && operationID ? operationID : newOperationID(clock);
    log.debug(op, "call", { name, args });
    try {
      if (!operation) throw new Failure(notSupported(name));
      const result = await operation(Context.background(op), args);
      log.debug(op, "result", { name, result });
      return result;
    } catch (thrown) {
      const error =
        thrown instanceof Failure
          ? thrown.error
          : new ImError(ErrInternal, `Internal SDK error: ${String(thrown)}`);
      log.debug(op, "failed", { name, error: error.text });
      throw rejection(op, error);
    }
  };
}

/**
 * Installs `commonEventFunc` and then every export, in order, on the global object; `own` gives the
 * exports that a part plugged in from above runs itself.
 */
export function installExports(
  core: ImCore,
  global: Record<string, unknown>,
  own: (name: ExportName) => ((...args: unknown[]) => Promise<unknown>) | undefined = () => undefined,
): void {
  global.commonEventFunc = (callback: unknown) => {
    core.emitter.setCallback(typeof callback === "function" ? (callback as EventCallback) : undefined);
  };
  const table = operations(core);
  for (const name of EXPORT_NAMES) global[name] = own(name) ?? exportFunction(core, name, table[name]);
}
