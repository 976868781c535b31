import type { Timers } from "../time/timers";

export const MIN_VOICE_MS = 1_000;

/** The part of a MediaRecorder the composer uses. */
export interface RecorderLike {
  readonly mimeType: string;
  ondataavailable: ((event: { data: Blob }) => void) | null;
  onstop: (() => void) | null;
  start(): void;
  stop(): void;
}

export interface MicrophoneLike {
  getTracks(): Array<{ stop(): void }>;
}

export interface VoiceDeps {
  openMicrophone(): Promise<MicrophoneLike>;
  record(microphone: MicrophoneLike): RecorderLike;
  now(): number;
  timers: Timers;
  /** The seconds counter while recording; null when the bar hides. */
  showSeconds(seconds: number | null): void;
  send(file: File, seconds: number): Promise<unknown>;
  fail(failure: unknown): void;
}

// Press to record, release to stop; from one second on the clip is sent, a shorter one is dropped.
// Escape cancels (nothing is sent).
export function createVoiceRecorder(deps: VoiceDeps) {
  let session: { recorder: RecorderLike; ticker: unknown; cancelled: boolean } | null = null;
  let starting = false;
  // A release while the microphone is still being opened stops the recording as soon as it starts.
  let releasedEarly = false;

  async function start(): Promise<void> {
    if (session || starting) return;
    starting = true;
    releasedEarly = false;
    let microphone: MicrophoneLike;
    try {
      microphone = await deps.openMicrophone();
    } catch {
      starting = false;
      return; // no microphone: nothing starts, nothing is shown
    }
    starting = false;
    const chunks: Blob[] = [];
    const startedAt = deps.now();
    const recorder = deps.record(microphone);
    let seconds = 0;
    const current = {
      recorder,
      cancelled: false,
      ticker: deps.timers.setInterval(() => deps.showSeconds(++seconds), 1_000),
    };
    session = current;
    recorder.ondataavailable = (event) => {
      if (event.data.size > 0) chunks.push(event.data);
    };
    recorder.onstop = () => {
      for (const track of microphone.getTracks()) track.stop();
      const lasted = deps.now() - startedAt;
      if (current.cancelled || lasted < MIN_VOICE_MS) return;
      const type = recorder.mimeType || "audio/webm";
      const file = new File(chunks, `voice-${startedAt}.webm`, { type });
      deps.send(file, lasted / 1_000).catch(deps.fail);
    };
    recorder.start();
    deps.showSeconds(0);
    if (releasedEarly) stop(false);
  }

  function stop(cancel = false): void {
    const current = session;
    if (!current) {
      if (starting) releasedEarly = true;
      return;
    }
    session = null;
    current.cancelled = cancel;
    deps.timers.clearInterval(current.ticker);
    deps.showSeconds(null);
    current.recorder.stop();
  }

  return { start, stop: () => stop(false), cancel: () => stop(true), recording: () => session !== null };
}
