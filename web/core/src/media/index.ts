export * from "./format.ts";
export * from "./stream.ts";
export { base64ToBytes, bytesToBase64 } from "../util/base64.ts";
