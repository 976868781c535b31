// Every local-storage key the page uses. Values are texts (JSON where noted).
export const StorageKeys = {
  /** Language setting: "system", "en" or "zh-Hans". */
  locale: "zelquin.locale",
  /** JSON ServerConfig with `version` 4. */
  serverConfig: "zelquin.serverConfig",
  /** JSON array of Account. */
  accounts: "zelquin.accounts",
  /** User ID of the active account, "" for none. */
  activeAccount: "zelquin.accounts.active",
  /** Earlier single-account form, read once by the accounts migration and then removed. */
  legacyImUserID: "zelquin.im.userID",
  legacyImToken: "zelquin.im.token",
  legacyAccountToken: "zelquin.account.token",
  /** Version text the user chose to skip. */
  updateSkipped: "zelquin.update.skipped",
  /** "1" or "0": the platform's end-to-end-encryption switch. */
  e2eeEnabled: "zelquin.e2ee.enabled",
  /** Time the core watch was armed (milliseconds, decimal). */
  coreWatchArmed: "zelquin.coreWatchArmed",
  /** JSON {at, reason, excerpt} of the last IM core stop. */
  coreFatal: "zelquin.coreFatal",
  /** JSON array of the times (milliseconds) of reloads after a core stop. */
  coreReloads: "zelquin.coreReloads",
} as const;

// Keys with a variable part.
export const StorageKeyPrefixes = {
  /** + conversation ID: digits of the last safety number seen. */
  e2eeSeenSafety: "zelquin.e2ee.seenSafety.",
  /** + conversation ID: digits of the last safety number recorded in the timeline. */
  e2eeRecordedSafety: "zelquin.e2ee.recordedSafety.",
  /** + absolute path: JSON file-system entry of the IM core's files. */
  coreFile: "zelquin-corefs:",
} as const;
