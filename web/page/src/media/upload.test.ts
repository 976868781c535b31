import { describe, expect, it, vi } from "vitest";
import { sanitizeUploadName, uploadWithRetry, type UploadDeps } from "./upload";

describe("sanitizeUploadName", () => {
  it.each([
    ["My photo (1).JPG", "My-photo-1-U.jpg"],
    [".bashrc", ".bashrc-U"],
    ["no extension", "no-extension-U"],
    ["日本語.png", "file-U.png"],
    ["a.tar.GZ", "a.tar-U.gz"],
    ["x.p$n#g", "x-U.png"],
    [`${"a".repeat(60)}.txt`, `${"a".repeat(40)}-U.txt`],
  ])("%j -> %j", (name, expected) => {
    expect(sanitizeUploadName(name, () => "U")).toBe(expected);
  });
});

describe("uploadWithRetry", () => {
  const file = new File(["x"], "pic.png", { type: "image/png" });
  function deps(answers: Array<() => unknown>) {
    const uploadFile = vi.fn(async () => answers.shift()!());
    const d: UploadDeps = {
      client: () => ({ uploadFile }) as never,
      uuid: () => "U",
      reconnect: vi.fn(() => null),
      sleep: vi.fn(async () => undefined),
      log: vi.fn(),
    };
    return { d, uploadFile };
  }

  it("answers the URL and names the file safely", async () => {
    const { d, uploadFile } = deps([() => ({ data: { url: "http://o/1" } })]);
    await expect(uploadWithRetry(file, d)).resolves.toBe("http://o/1");
    expect(uploadFile).toHaveBeenCalledWith({ name: "pic-U.png", contentType: "image/png", uuid: "U", file });
  });

  it("reconnects after a timeout and tries once more", async () => {
    const { d } = deps([
      () => {
        throw { errCode: 10001, errMsg: "Network timeout error" };
      },
      () => ({ data: { url: "http://o/2" } }),
    ]);
    await expect(uploadWithRetry(file, d)).resolves.toBe("http://o/2");
    expect(d.reconnect).toHaveBeenCalledWith("upload timeout (pic.png)");
    expect(d.sleep).toHaveBeenCalledWith(1200);
  });

  it("fails after two attempts with the file name and the reason", async () => {
    const { d } = deps([() => ({ data: {} }), () => ({ data: {} })]);
    await expect(uploadWithRetry(file, d)).rejects.toThrow("pic.png: server returned no URL");
    expect(d.log).toHaveBeenCalledWith("upload failed (pic.png, attempt 2): server returned no URL");
    expect(d.reconnect).not.toHaveBeenCalled();
  });
});
