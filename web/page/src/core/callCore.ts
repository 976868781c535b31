import { coreGlobal, newOperationId, type CoreExport } from "./contract";

// Calls a core export the client wrapper does not cover (the encryption exports); answers the first
// element of its result list.
export async function callCore(name: string, ...args: unknown[]): Promise<unknown> {
  const exported = coreGlobal(name);
  if (typeof exported !== "function") throw new Error(`${name} is not exported by this imcore.wasm`);
  const result = await (exported as CoreExport)(newOperationId(), ...args);
  return Array.isArray(result) ? result[0] : result;
}
