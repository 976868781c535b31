// Records the native commands answer with, as the native side writes them.

export interface LoginCreds {
  userID: string;
  imToken: string;
  nickname: string;
  faceURL: string;
  zelquinToken: string;
}

export interface DesktopLoginSession {
  uuid: string;
  pollSecret: string;
  qrContent: string;
  expireAt: number;
}

export type LoginPollStatus = "pending" | "confirmed" | "expired" | "consumed";

export interface LoginPollResult {
  status: LoginPollStatus;
  expireAt: number;
  login: LoginCreds | null;
}

export interface QrCreateResult {
  deepLink: string;
  sessionToken: string;
  dappId: string;
  expireAt: number;
  devMode: boolean;
}

export interface DeviceIdentity {
  deviceId: string;
  custody: "keystore" | "file";
}

export interface AuthInfo {
  imApiUrl: string;
  imWsUrl: string;
  devMode: boolean;
  configured: boolean;
}

export interface UserRow {
  userID: string;
  nickname: string;
  faceURL: string;
}

export interface AccountLoginReq {
  account?: string;
  areaCode?: string;
  phoneNumber?: string;
  email?: string;
  password?: string;
  verifyCode?: string;
  platformID: number;
}

export interface CommitBundle {
  welcome: string;
  commit: string;
}

export interface ProcessResult {
  kind: number;
  epoch: number;
  groupID: string;
  sender: string;
  plaintext: string;
}
