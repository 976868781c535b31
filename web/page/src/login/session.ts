import { markStep } from "../app/startupMarks";
import { accountFromCreds, type Account, type Result } from "../accounts/accounts";
import { accountsStore as defaultAccounts, type AccountsStore } from "../accounts/accountsStore";
import { loadServerConfig, saveServerConfig } from "../config/serverConfig";
import { callCore } from "../core/callCore";
import type { ImClient } from "../core/client/imClient";
import { getImClient, installZqLog, reconnector as defaultReconnector } from "../core/host";
import { bindReconnectorEvents, type Reconnector } from "../core/reconnector";
import { errorText } from "../errorText";
import { ipc as defaultIpc, type Ipc } from "../ipc/ipc";
import type { LoginCreds } from "../ipc/types";
import { appLog } from "../log/appLog";
import { readKey, writeKey } from "../storage";
import { StorageKeys } from "../storageKeys";
import { sleep } from "../time/timers";
import { deviceInfo as defaultDevice, type DeviceInfo } from "./device";
import { setReason } from "./sessionEnded";

/** The user's own info as the IM core answers it (the fields the page keeps in step). */
export interface SelfInfo {
  userID?: string;
  nickname?: string;
  faceURL?: string;
  [field: string]: unknown;
}

export interface SessionCallbacks {
  applySelfInfo(info: SelfInfo): void;
  syncFinished(): void;
  forceSignOut(): void;
}

// What the chat screen's stores add to a session: their reset on every switch, their event handlers,
// and the initial loads. The defaults make the calls whose failure decides the sign-in and keep nothing.
export interface SessionParts {
  /** Empties the self record, conversations, contacts, composer typing state and bot signals. */
  reset(): void;
  /** Subscribes the stores' handlers of the core's events (once per page load). */
  wireEvents(client: ImClient, callbacks: SessionCallbacks): void;
  mergeSelfInfo(info: SelfInfo): void;
  setConnecting(): void;
  loadConversations(client: ImClient): Promise<unknown>;
  /** Friends, joined groups, blacklist and both request lists; each failure ignored. */
  loadContacts(client: ImClient): Promise<unknown>;
  refreshOpenThread(): void;
}

const ignore = () => undefined;

export const defaultSessionParts: SessionParts = {
  reset: ignore,
  wireEvents: ignore,
  mergeSelfInfo: ignore,
  setConnecting: ignore,
  loadConversations: (client) => client.getConversationListSplit({ offset: 0, count: 1000 }),
  loadContacts: (client) =>
    Promise.all(
      [
        client.getFriendList(false),
        client.getJoinedGroupList(),
        client.getBlackList(),
        client.getFriendApplicationListAsRecipient(),
        client.getFriendApplicationListAsApplicant(),
      ].map((load) => load.catch(ignore)),
    ),
  refreshOpenThread: ignore,
};

export const SESSION_TIMING = {
  selfInfoAttempts: 3,
  selfInfoPauseMs: 600,
  reportSuccessMs: 3_600_000,
  reportAttemptMs: 60_000,
};

export interface SessionDeps {
  client: () => ImClient;
  ipc: Ipc;
  device: DeviceInfo;
  accounts: AccountsStore;
  reconnector: Reconnector;
  bindPageEvents: (reconnector: Reconnector) => void;
  onWindowFocus: (listener: () => void) => void;
  requestNotificationPermission: () => void;
  callCore: (name: string, ...args: unknown[]) => Promise<unknown>;
  now: () => number;
  sleep: (ms: number) => Promise<void>;
  log: (line: string) => void;
  /** Notes a step of the start for the start-up benchmark (the first time of each name only). */
  step: (name: string) => void;
  /** Where a forced sign-out without a next account lands. */
  showLogin: () => void;
  parts: SessionParts;
  /** Settles once the page's stores have joined (`useParts`); every sign-in waits for it. */
  partsReady: () => Promise<unknown>;
  timing: typeof SESSION_TIMING;
}

const E2EE_ON = new Set(["1", "true", "yes", "on"]);

function record(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === "object" ? (value as Record<string, unknown>) : null;
}

const text = (value: unknown) => (typeof value === "string" ? value : value == null ? "" : String(value));

// Signing the IM core in as the active account, switching between the kept accounts, signing out, and
// reacting when the server ends the sign-in. Only one account is ever logged in to the IM core.
export function createSession(overrides: Partial<SessionDeps> = {}) {
  const deps: SessionDeps = {
    client: () => getImClient(),
    ipc: defaultIpc,
    device: defaultDevice,
    accounts: defaultAccounts,
    reconnector: defaultReconnector,
    bindPageEvents: (reconnector) => bindReconnectorEvents(reconnector),
    onWindowFocus: (listener) => globalThis.addEventListener?.("focus", listener),
    requestNotificationPermission: () => {
      void globalThis.Notification?.requestPermission?.()?.catch?.(ignore);
    },
    callCore,
    now: Date.now,
    sleep,
    log: appLog,
    step: markStep,
    showLogin: () => {
      location.hash = "#/login";
    },
    parts: defaultSessionParts,
    partsReady: () => Promise.resolve(),
    timing: SESSION_TIMING,
    ...overrides,
  };
  const { accounts, ipc, device } = deps;

  let signedInUser = "";
  let firstSync = false;
  let eventsWired = false;
  let pageEventsBound = false;
  let lastReportSuccess = 0;
  let lastReportAttempt = 0;

  // Platform API calls go with the platform token of the given (by default the active) account.
  const platformPost = (path: string, body: unknown, token = accounts.activeAccount()?.zelquinToken ?? "") =>
    ipc.zelquinApiPost(loadServerConfig().authUrl, token, path, body);

  const imApiPost = async (path: string, body: unknown) => {
    const account = accounts.activeAccount();
    if (!account) throw new Error("not signed in");
    return ipc.zelquinApiPost(loadServerConfig().imApiUrl, account.imToken, path, body);
  };

  function reset(): void {
    firstSync = false;
    deps.parts.reset();
  }

  // The session counts as over from the moment its logout starts, so that an event of it arriving
  // meanwhile cannot start a second switch beside this one.
  async function logoutCore(): Promise<void> {
    if (signedInUser === "") return;
    signedInUser = "";
    await deps.client().logout().catch(ignore);
  }

  function applySelfInfo(info: SelfInfo): void {
    deps.parts.mergeSelfInfo(info);
    if (info.userID) {
      const profile: { nickname?: string; faceURL?: string } = {};
      if (typeof info.nickname === "string") profile.nickname = info.nickname;
      if (typeof info.faceURL === "string") profile.faceURL = info.faceURL;
      accounts.updateProfile(info.userID, profile);
    }
  }

  async function loadSelfInfo(): Promise<void> {
    for (let attempt = 1; attempt <= deps.timing.selfInfoAttempts; attempt++) {
      try {
        const info = record((await deps.client().getSelfUserInfo()).data);
        if (info && info.userID) {
          applySelfInfo(info as SelfInfo);
          return;
        }
        deps.log(`self info attempt ${attempt}: empty`);
      } catch (failure) {
        deps.log(`self info attempt ${attempt} failed: ${errorText(failure)}`);
      }
      await deps.sleep(deps.timing.selfInfoPauseMs);
    }
  }

  // The three loads start together (the self info and the contacts ask the server, the conversations
  // the database) and are awaited in this order, so a failure fails in its turn.
  async function initialLoads(): Promise<void> {
    const client = deps.client();
    const loads: Array<[string, Promise<unknown>]> = [
      ["self-info", loadSelfInfo()],
      ["conversations", deps.parts.loadConversations(client)],
      ["contacts", deps.parts.loadContacts(client)],
    ];
    // Awaited below; until then a failure must not count as unhandled.
    for (const [, load] of loads) load.catch(ignore);
    for (const [step, load] of loads) {
      await load;
      deps.step(step);
    }
  }

  function syncFinished(): void {
    if (!firstSync) {
      firstSync = true;
      initialLoads().catch((failure) => deps.log(`initial loads after sync failed: ${errorText(failure)}`));
      return;
    }
    deps.log("sync finished (re-sync) — granular events own the stores");
    deps.parts.refreshOpenThread();
  }

  // The session a token or kick-off event ends is the one signed in when it arrives; once that session
  // is over (signed out, or a switch under way), a late event of it must not end the next one.
  function forceSignOut(): void {
    if (signedInUser === "") return;
    const ending = accounts.store.get().accounts.find((account) => account.userID === signedInUser);
    signedInUser = "";
    if (ending && ending.zelquinToken !== "") {
      platformPost("/auth/session/ended", {}, ending.zelquinToken).then(
        (reply) => {
          const found = record(reply);
          if (!found || text(found.kind) === "") return;
          setReason({
            kind: text(found.kind),
            platformName: text(found.platformName),
            model: text(found.model),
            appVersion: text(found.appVersion),
            ip: text(found.ip),
            at: typeof found.at === "number" ? found.at : Number(found.at) || 0,
          });
        },
        (failure) => deps.log(`session ended: reason lookup skipped: ${errorText(failure)}`),
      );
    }
    const next = ending ? accounts.remove(ending.userID) : undefined;
    reset();
    if (!next) {
      deps.showLogin();
      return;
    }
    void switchSession(next).then((result) => {
      if (!result.ok) deps.showLogin();
    });
  }

  function wireEventsOnce(client: ImClient): void {
    if (eventsWired) return;
    eventsWired = true;
    installZqLog();
    for (const event of ["OnUserTokenExpired", "OnUserTokenInvalid", "OnKickedOffline"]) {
      client.on(event, () => forceSignOut());
    }
    client.on("OnSyncServerFinish", () => syncFinished());
    client.on("OnSelfInfoUpdated", (event) => {
      const info = record(event.data);
      if (info) applySelfInfo(info as SelfInfo);
    });
    deps.parts.wireEvents(client, { applySelfInfo, syncFinished, forceSignOut });
    deps.onWindowFocus(() => {
      if (signedInUser !== "") void reportDeviceMeta();
    });
  }

  async function signInSdk(userID: string, imToken: string): Promise<void> {
    const config = loadServerConfig();
    // The page's stores must have joined before the core's events are wired to them.
    deps.step("sign-in");
    const [deviceID] = await Promise.all([device.announceDeviceId(), deps.partsReady()]);
    deps.step("sign-in-parts");
    const client = deps.client();
    wireEventsOnce(client);
    deps.parts.setConnecting();
    await client.login({
      userID,
      token: imToken,
      platformID: await device.localPlatformId(),
      apiAddr: config.imApiUrl,
      wsAddr: config.imWsUrl,
      logLevel: config.logLevel === 0 ? 3 : config.logLevel,
      // The core's own log lines feed the output ring that explains a stop.
      isLogStandardOutput: true,
      e2eeEnabled: isE2eeEnabled(),
      e2eeDeviceID: deviceID,
      logFilePath: "",
    });
    deps.step("core-login");
    signedInUser = userID;
    deps.parts.mergeSelfInfo({ userID });
    if (!pageEventsBound) {
      pageEventsBound = true;
      deps.bindPageEvents(deps.reconnector);
    }
    deps.requestNotificationPermission();
    await initialLoads();
    void refreshE2eeFlag();
    void reportDeviceMeta();
  }

  async function switchSession(account: Account): Promise<Result<Account>> {
    saveServerConfig({ ...account.server, logLevel: loadServerConfig().logLevel });
    await logoutCore();
    reset();
    accounts.setActive(account.userID);
    try {
      await signInSdk(account.userID, account.imToken);
      return { ok: true, value: account };
    } catch (failure) {
      // The caller shows the sign-in screen; the log keeps why.
      deps.log(`sign-in of ${account.userID} failed: ${errorText(failure)}`);
      return { ok: false, error: errorText(failure) };
    }
  }

  async function reconcileDeviceId(coreDeviceID: string): Promise<boolean> {
    const identity = await device.deviceIdentity();
    if (coreDeviceID === "" || coreDeviceID === identity.deviceId) return true;
    try {
      await platformPost("/auth/session/device", { deviceID: coreDeviceID });
    } catch (failure) {
      deps.log(`device id: moving the session failed: ${errorText(failure)}`);
      return false;
    }
    await ipc.zelquinSetDeviceId(coreDeviceID);
    device.adoptDeviceId(coreDeviceID);
    await ipc
      .e2eeAdoptDeviceId(coreDeviceID)
      .catch((failure) => deps.log(`device id: storing ${coreDeviceID} failed: ${errorText(failure)}`));
    deps.log(`device id: this desktop is now ${coreDeviceID} (was ${identity.deviceId})`);
    return true;
  }

  async function reportDeviceMeta(): Promise<void> {
    const now = deps.now();
    if (lastReportSuccess !== 0 && now - lastReportSuccess < deps.timing.reportSuccessMs) return;
    if (lastReportAttempt !== 0 && now - lastReportAttempt < deps.timing.reportAttemptMs) return;
    lastReportAttempt = now;
    try {
      const coreDeviceID = text(await deps.callCore("e2eeDeviceID"));
      if (coreDeviceID === "") return;
      const reconciled = await reconcileDeviceId(coreDeviceID);
      if (isE2eeEnabled()) {
        const meta = await device.deviceMeta();
        await imApiPost("/e2ee/device/meta", {
          deviceID: coreDeviceID,
          model: meta.model,
          osVersion: meta.osVersion,
          appVersion: meta.appVersion,
          primary: false,
        });
      }
      if (reconciled) lastReportSuccess = deps.now();
    } catch (failure) {
      deps.log(`linked device report skipped: ${errorText(failure)}`);
    }
  }

  async function refreshE2eeFlag(): Promise<void> {
    try {
      const config = record(record(await platformPost("/app_config/get", {}))?.config);
      if (!config) return;
      const value = config.e2eeEnabled ?? config.e2eeTextEnabled ?? "";
      writeKey(StorageKeys.e2eeEnabled, E2EE_ON.has(text(value).trim().toLowerCase()) ? "1" : "0");
    } catch (failure) {
      deps.log(`e2ee: app_config refresh skipped: ${errorText(failure)}`);
    }
  }

  return {
    // Stores the account of a confirmed sign-in (replacing the same user's earlier entry), switches to it.
    async addAccount(creds: LoginCreds): Promise<Result<Account>> {
      const built = accountFromCreds(creds, loadServerConfig(), deps.now());
      if (!built.ok) return built;
      accounts.upsert(built.value);
      return switchSession(built.value);
    },
    async switchToAccount(userID: string): Promise<Result<Account>> {
      const account = accounts.store.get().accounts.find((candidate) => candidate.userID === userID);
      if (!account) return { ok: false, error: "That account is no longer signed in" };
      if (account.userID === signedInUser) return { ok: true, value: account };
      return switchSession(account);
    },
    switchSession,
    signInSdk,
    // Signs the active account out; the next kept account, if any, becomes the signed-in one.
    async signOut(): Promise<Result<Account | null>> {
      await logoutCore();
      const next = accounts.remove(accounts.store.get().activeUserID);
      reset();
      if (!next) return { ok: true, value: null };
      const switched = await switchSession(next);
      return switched.ok ? switched : { ok: false, error: switched.error };
    },
    forceSignOut,
    applySelfInfo,
    async updateSelfInfo(fields: SelfInfo): Promise<void> {
      const client = deps.client();
      await client.setSelfInfo(fields);
      const info = record((await client.getSelfUserInfo()).data);
      if (info) applySelfInfo(info as SelfInfo);
    },
    reconcileDeviceId,
    reportDeviceMeta,
    // An IM API call with the active account's IM token.
    imApiPost,
    refreshE2eeFlag,
    // The page's stores join the session once, before the first sign-in.
    useParts(parts: SessionParts): void {
      deps.parts = parts;
    },
    /** The page's stores join through `useParts` from code this loads; every sign-in waits for it. */
    loadPartsWith(load: () => Promise<unknown>): void {
      deps.partsReady = load;
    },
    /** The chat screen's notification permission request, made at every sign-in. */
    useNotificationRequest(request: () => void): void {
      deps.requestNotificationPermission = request;
    },
    isSignedIn: () => signedInUser !== "",
    signedInUserID: () => signedInUser,
  };
}

export type Session = ReturnType<typeof createSession>;

// The switch is on unless the stored value is exactly "0" (unreadable storage counts as on).
export function isE2eeEnabled(): boolean {
  return readKey(StorageKeys.e2eeEnabled) !== "0";
}

// The page's one session.
export const session: Session = createSession();

export const addAccount = (creds: LoginCreds) => session.addAccount(creds);
export const switchSession = (account: Account) => session.switchSession(account);
