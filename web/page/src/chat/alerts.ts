import type { Store } from "../store/store";
import { totalUnread, type ConversationState } from "./conversationStore";

/** The webview's and the shell's notification surfaces. */
export interface NotificationSeam {
  /** The webview's permission ("default", "granted", "denied"), or undefined without notifications. */
  permission(): string | undefined;
  request(): Promise<string>;
  shellPermitted(): Promise<boolean>;
  show(title: string, body: string): void;
}

export interface AlertDeps {
  notifications: NotificationSeam;
  /** Whether the window has the focus; undefined when that cannot be read. */
  windowFocused(): Promise<boolean | undefined>;
  chime(): void;
}

export interface IncomingNotice {
  title: string;
  body: string;
  conversationID: string;
  activeConversationID: string;
}

// The chime and the system notification for messages the user is not looking at.
export function createAlerts(deps: AlertDeps) {
  let granted = false;
  return {
    async requestNotificationPermission(): Promise<void> {
      try {
        const current = deps.notifications.permission();
        if (current === undefined) return;
        granted = current !== "default" ? current === "granted" : await deps.notifications.shellPermitted();
        if (!granted) granted = (await deps.notifications.request()) === "granted";
      } catch {
        granted = false;
      }
    },
    async notifyIncoming(notice: IncomingNotice): Promise<void> {
      const focused = (await deps.windowFocused().catch(() => undefined)) ?? false;
      if (focused && notice.conversationID === notice.activeConversationID) return;
      deps.chime();
      if (!granted) return;
      try {
        deps.notifications.show(notice.title, notice.body);
      } catch {
        // A notification that cannot be shown is not worth more than the chime.
      }
    },
    permissionGranted: () => granted,
  };
}

/** One tone: its frequency, start and length in seconds. */
export const CHIME_TONES = [
  { frequency: 1318.5, start: 0, duration: 0.16 },
  { frequency: 1046.5, start: 0.13, duration: 0.28 },
] as const;
export const CHIME_PEAK_GAIN = 0.22;
export const CHIME_FLOOR_GAIN = 0.0001;
/** From the chime's start until its last tone has stopped, in seconds. */
const CHIME_LENGTH = Math.max(...CHIME_TONES.map((tone) => tone.start + tone.duration + 0.02));

type AudioContextFactory = () => AudioContext | null;

const browserAudio: AudioContextFactory = () => {
  const Context = (globalThis as { AudioContext?: typeof AudioContext }).AudioContext;
  return Context ? new Context() : null;
};

// Two short sine tones on one page-wide audio context; any failure is silent. A chime asked for while
// one is still sounding is not laid over it: a burst of messages (a sync after being away) would
// otherwise start a copy per message at the same moment, one loud clipped sound, with a pair of audio
// nodes each held until it ends. Once the last chime has ended the context is suspended, so that no
// audio output stays open rendering silence between chimes.
export function createChime(makeContext: AudioContextFactory = browserAudio) {
  let context: AudioContext | null | undefined;
  let soundingUntil = -Infinity;
  return function playChime(): void {
    try {
      if (context === undefined) context = makeContext();
      if (!context) return;
      if (context.state === "suspended") void context.resume().catch(() => undefined);
      const now = context.currentTime;
      if (now < soundingUntil) return;
      soundingUntil = now + CHIME_LENGTH;
      const playing = context;
      for (const tone of CHIME_TONES) {
        const start = now + tone.start;
        const oscillator = context.createOscillator();
        const gain = context.createGain();
        oscillator.type = "sine";
        oscillator.frequency.value = tone.frequency;
        gain.gain.setValueAtTime(CHIME_FLOOR_GAIN, start);
        gain.gain.exponentialRampToValueAtTime(CHIME_PEAK_GAIN, start + 0.02);
        gain.gain.exponentialRampToValueAtTime(CHIME_FLOOR_GAIN, start + tone.duration);
        oscillator.connect(gain);
        gain.connect(context.destination);
        oscillator.start(start);
        oscillator.stop(start + tone.duration + 0.02);
        oscillator.onended = () => {
          if (playing.currentTime >= soundingUntil && playing.state === "running")
            void playing.suspend().catch(() => undefined);
        };
      }
    } catch {
      // No sound is better than an error for a chime.
    }
  };
}

let lastSentBadge = -1;

// Sends the unread total to the native badge whenever it changes (the first value always).
export function pushUnreadBadge(
  conversations: Store<ConversationState>,
  send: (count: number) => Promise<unknown>,
): () => void {
  const push = () => {
    const count = totalUnread(conversations.get());
    if (count === lastSentBadge) return;
    lastSentBadge = count;
    send(count).catch(() => undefined);
  };
  lastSentBadge = -1;
  push();
  return conversations.subscribe(push);
}
