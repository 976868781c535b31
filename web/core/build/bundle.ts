// The IM core ships as its own asset beside the page: web/core/dist/imcore.js with imcore.js.version.
// The core's build writes both; the page's build takes the fingerprint from them (its only source) and
// copies them into web/dist, refusing a pair that does not belong together. So the page can never ask
// for a bundle under a fingerprint other than the one it ships.
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import type { Plugin } from "vite";

export const CORE_BUNDLE = "imcore.js";
export const CORE_VERSION_FILE = `${CORE_BUNDLE}.version`;

// The bundle carries its own fingerprint; the digest is taken over the code with this placeholder in
// that place, which is how the page's build checks a bundle against its version file.
export const FINGERPRINT_PLACEHOLDER = "__IMCORE_FINGERPRINT_VALUE__";

const FINGERPRINT = /^[0-9a-f]{16}$/;

/** The first 16 hex digits of the SHA-256 of the code as built (placeholder in place). */
export function fingerprintOf(codeWithPlaceholder: string): string {
  return createHash("sha256").update(codeWithPlaceholder).digest("hex").slice(0, 16);
}

export interface VersionInfo {
  version: string;
  revision: string;
  fingerprint: string;
  settings: string;
}

// Four lines: the core's version, its source revision, its fingerprint, its build settings.
export function versionText(info: VersionInfo): string {
  return (
    `version ${info.version}\nrevision ${info.revision}\n` +
    `fingerprint ${info.fingerprint}\nsettings ${info.settings}\n`
  );
}

export function fingerprintFromVersion(text: string): string | null {
  const line = text.split("\n").find((candidate) => candidate.startsWith("fingerprint "));
  const value = line?.slice("fingerprint ".length).trim() ?? "";
  return FINGERPRINT.test(value) ? value : null;
}

function sourceRevision(directory: string): string {
  try {
    return execFileSync("git", ["rev-parse", "--short=12", "HEAD"], {
      cwd: directory,
      encoding: "utf8",
    }).trim();
  } catch {
    return "unknown";
  }
}

/** The core's build: stamps the fingerprint into the bundle and writes the version file beside it. */
export function coreFingerprintPlugin(options: {
  version: string;
  settings: string;
  sourceDir: string;
}): Plugin {
  return {
    name: "imcore-fingerprint",
    generateBundle(_options, bundle) {
      const chunk = bundle[CORE_BUNDLE];
      if (chunk?.type !== "chunk") throw new Error(`the core build produced no ${CORE_BUNDLE}`);
      const fingerprint = fingerprintOf(chunk.code);
      chunk.code = chunk.code.replaceAll(FINGERPRINT_PLACEHOLDER, fingerprint);
      const revision = sourceRevision(options.sourceDir);
      this.emitFile({
        type: "asset",
        fileName: CORE_VERSION_FILE,
        source: versionText({ version: options.version, revision, fingerprint, settings: options.settings }),
      });
    },
  };
}

export interface BuiltCore {
  fingerprint: string;
  code: string;
  version: string;
}

export type ReadResult = { ok: true; value: BuiltCore } | { ok: false; error: string };

/** Reads the core's build output and checks that the bundle is the one its version file names. */
export function readBuiltCore(directory: string): ReadResult {
  let code: string;
  let version: string;
  try {
    code = readFileSync(join(directory, CORE_BUNDLE), "utf8");
    version = readFileSync(join(directory, CORE_VERSION_FILE), "utf8");
  } catch (failure) {
    return { ok: false, error: `the IM core is not built (${String(failure)}); build web/core first` };
  }
  const fingerprint = fingerprintFromVersion(version);
  if (!fingerprint) return { ok: false, error: `${CORE_VERSION_FILE} has no fingerprint line` };
  const actual = fingerprintOf(code.replaceAll(fingerprint, FINGERPRINT_PLACEHOLDER));
  if (actual !== fingerprint)
    return {
      ok: false,
      error: `${CORE_BUNDLE} does not match ${CORE_VERSION_FILE}: the file names ${fingerprint}, the bundle is ${actual}`,
    };
  return { ok: true, value: { fingerprint, code, version } };
}

/**
 * The page's build: defines `__IMCORE_FINGERPRINT__` from the built core and ships the core's two files
 * (exactly the bytes checked) beside the page.
 */
export function shipCorePlugin(coreDist: string): Plugin {
  let core: BuiltCore | null = null;
  return {
    name: "imcore-ship",
    config() {
      const read = readBuiltCore(coreDist);
      if (!read.ok) throw new Error(read.error);
      core = read.value;
      return { define: { __IMCORE_FINGERPRINT__: JSON.stringify(core.fingerprint) } };
    },
    generateBundle() {
      if (!core) return;
      this.emitFile({ type: "asset", fileName: CORE_BUNDLE, source: core.code });
      this.emitFile({ type: "asset", fileName: CORE_VERSION_FILE, source: core.version });
    },
  };
}
