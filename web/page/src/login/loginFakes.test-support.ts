import { FakeCore, fakeClientDeps } from "../core/fakeCore.test-support";
import { getImClient } from "../core/host";
import { setIpcTransport } from "../ipc/ipc";
import { FakeIpc } from "../ipc/fakeIpc.test-support";
import type { LoginCreds, LoginPollResult } from "../ipc/types";
import { FakeShell } from "../shell/fakeShell.test-support";
import { setShellTransport } from "../shell/shell";

export interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(reason: unknown): void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

export function creds(userID: string, imToken = `im-${userID}`): LoginCreds {
  return { userID, imToken, nickname: "", faceURL: "", zelquinToken: `zq-${userID}` };
}

export const answer = {
  pending: (): LoginPollResult => ({ status: "pending", expireAt: 0, login: null }),
  expired: (): LoginPollResult => ({ status: "expired", expireAt: 0, login: null }),
  consumed: (): LoginPollResult => ({ status: "consumed", expireAt: 0, login: null }),
  confirmed: (login: LoginCreds): LoginPollResult => ({ status: "confirmed", expireAt: 0, login }),
};

// One fake IM core per page load (per module registry), installed behind the page's one client wrapper.
let pageCore: FakeCore | null = null;

export function installFakeCore(): FakeCore {
  if (!pageCore) {
    const core = new FakeCore();
    let userID = "";
    core
      .on("login", (id) => void (userID = String(id)))
      .on("getSelfUserInfo", () => JSON.stringify({ userID, nickname: userID, faceURL: "" }));
    pageCore = core;
    getImClient({ debug: false }, fakeClientDeps(core));
  }
  pageCore.install();
  return pageCore;
}

// A native side whose QR sessions are numbered u1, u2, … and whose polls the test answers one by one.
export function installQrFakes() {
  const ipc = new FakeIpc();
  const shell = new FakeShell();
  const polls: Array<{ uuid: string; reply: Deferred<LoginPollResult> }> = [];
  let sessions = 0;
  ipc
    .on("e2ee_device_identity", () => ({ deviceId: "0123456789abcdef0123456789abcdef", custody: "keystore" }))
    .on("zelquin_set_device_id", () => null)
    .on("desktop_login_create", () => {
      const uuid = `u${++sessions}`;
      return {
        uuid,
        pollSecret: `secret-${uuid}`,
        qrContent: `{"type":"desktoplogin","content":{"uuid":"${uuid}"}}`,
        expireAt: 0,
      };
    })
    .on("zelquin_api_post", () => ({}))
    .on("desktop_login_poll", (args) => {
      const reply = deferred<LoginPollResult>();
      polls.push({ uuid: String(args.uuid), reply });
      return reply.promise;
    });
  setIpcTransport(ipc.invoke);
  setShellTransport(shell.invoke, shell.openChannel);
  const core = installFakeCore();
  return {
    ipc,
    shell,
    core,
    polls,
    uninstall() {
      core.uninstall();
      setIpcTransport(null);
      setShellTransport(null);
    },
  };
}
