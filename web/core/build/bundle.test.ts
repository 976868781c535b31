import { cpSync, mkdtempSync, readFileSync, rmSync, unlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  CORE_BUNDLE,
  CORE_VERSION_FILE,
  fingerprintFromVersion,
  readBuiltCore,
  shipCorePlugin,
} from "./bundle.ts";

// One real build of the core, then the page's check over it and over pairs that do not belong together.
describe("the core bundle and its fingerprint", () => {
  const root = mkdtempSync(join(tmpdir(), "imcore-build-"));
  const built = join(root, "built");

  beforeAll(async () => {
    await build({
      configFile: fileURLToPath(new URL("../vite.config.ts", import.meta.url)),
      logLevel: "silent",
      build: { outDir: built },
    });
  }, 60_000);
  afterAll(() => rmSync(root, { recursive: true, force: true }));

  it("stamps the version file's fingerprint into the bundle, and the page takes exactly that", () => {
    const version = readFileSync(join(built, CORE_VERSION_FILE), "utf8");
    const lines = version.trimEnd().split("\n");
    expect(lines.map((line) => line.split(" ")[0])).toEqual([
      "version",
      "revision",
      "fingerprint",
      "settings",
    ]);
    const fingerprint = fingerprintFromVersion(version);
    expect(fingerprint).toMatch(/^[0-9a-f]{16}$/);
    const code = readFileSync(join(built, CORE_BUNDLE), "utf8");
    // The bundle is minified: the global's assignment as the minifier writes it.
    expect(code).toMatch(new RegExp(`imcoreFingerprint\\s*=\\s*["'\`]${fingerprint}["'\`]`));

    const read = readBuiltCore(built);
    expect(read).toEqual({ ok: true, value: { fingerprint, code, version } });
    const config = shipCorePlugin(built).config as () => { define: Record<string, string> };
    expect(config().define.__IMCORE_FINGERPRINT__).toBe(JSON.stringify(fingerprint));
  });

  const variants: [string, (directory: string) => void, RegExp][] = [
    [
      "a version file of another build",
      (directory) => {
        const file = join(directory, CORE_VERSION_FILE);
        writeFileSync(
          file,
          readFileSync(file, "utf8").replace(/fingerprint \w+/, "fingerprint 0123456789abcdef"),
        );
      },
      /does not match/,
    ],
    [
      "a bundle changed after its build",
      (directory) =>
        writeFileSync(join(directory, CORE_BUNDLE), readFileSync(join(directory, CORE_BUNDLE), "utf8") + ";"),
      /does not match/,
    ],
    [
      "a version file without the fingerprint line",
      (directory) => writeFileSync(join(directory, CORE_VERSION_FILE), "version 1\n"),
      /no fingerprint line/,
    ],
    ["no core build", (directory) => unlinkSync(join(directory, CORE_BUNDLE)), /not built/],
  ];
  it.each(variants)("refuses %s, so the page build stops", (_name, tamper, error) => {
    const directory = mkdtempSync(join(root, "case-"));
    cpSync(built, directory, { recursive: true });
    tamper(directory);
    const read = readBuiltCore(directory);
    expect(read.ok).toBe(false);
    expect(read.ok ? "" : read.error).toMatch(error);
    const config = shipCorePlugin(directory).config as () => unknown;
    expect(() => config()).toThrow(error);
  });
});
