"""The settings screen of a signed-in account: the status word, copying the ID to the clipboard, a new
nickname and an avatar uploaded to the devserver's object store showing in the account rail and the
settings, and the language switched to 中文 and back."""
from harness import check, wait_until, x_window

NAME = "Ben Q"


def run(desktop):
    driver = desktop.driver

    def page(body):
        return driver.run_async("const done = arguments[arguments.length - 1];"
                                "Promise.resolve().then(() => { %s }).then(done, (e) => done('error: ' + e));" % body)

    def text(selector):
        return page("const e = document.querySelector(%r); return e ? e.textContent : null;" % selector)

    driver.click(".nav-settings")
    status = wait_until(lambda: text(".settings .status"), lambda s: s == "Online", "the status word", timeout=20)
    check(status == "Online", "the settings screen shows the account online")

    driver.click(".settings .copy-id")
    copied = wait_until(lambda: x_window("clipboard"), lambda c: c == "1002", "the ID on the clipboard", timeout=10)
    check(copied == "1002", f"the ID button copies the user ID ({copied})")

    # The profile: a picture chosen in the file chooser (the page receives the file as from the system's
    # dialog) is uploaded to the object store; the new name and face are saved and shown everywhere.
    driver.click("//button[text()='Edit profile']", using="xpath")
    page("""const canvas = document.createElement('canvas');
        canvas.width = canvas.height = 64;
        const paint = canvas.getContext('2d');
        paint.fillStyle = '#d35400';
        paint.fillRect(0, 0, 64, 64);
        paint.fillStyle = '#fff';
        paint.fillRect(16, 16, 32, 32);
        return new Promise((resolve) => canvas.toBlob(resolve, 'image/png')).then((png) => {
          const chosen = new DataTransfer();
          chosen.items.add(new File([png], 'face.png', { type: 'image/png' }));
          const input = document.querySelector('.profile-editor input[type=file]');
          input.files = chosen.files;
          input.dispatchEvent(new Event('change', { bubbles: true }));
          return true;
        });""")
    face = wait_until(lambda: page("const img = document.querySelector('.profile-editor .avatar-pick img');"
                                   "return img ? img.getAttribute('src') : '';"),
                      lambda src: src.startswith("http://127.0.0.1:") and "/object-store/object/" in src,
                      "the avatar uploaded to the object store", timeout=30)
    driver.type(".profile-editor input[name=nickname]", NAME)
    driver.click(".profile-editor .dialog-actions .primary")
    wait_until(lambda: text(".settings .profile-name"), lambda n: n == NAME, "the saved nickname", timeout=20)

    def faces():
        return page("""const img = (selector) => document.querySelector(selector);
            return [img('.settings .profile-card img'), img('.rail-account.active img')].map((face) =>
              face && face.complete && face.naturalWidth > 0 ? face.getAttribute('src') : null)
              .concat([document.querySelector('.rail-account.active').title]);""")
    shown = wait_until(faces, lambda f: f[:2] == [face, face] and f[2].startswith(NAME + " · "),
                       "the new face and name in the settings and the rail", timeout=20)
    check(shown[:2] == [face, face] and shown[2].startswith(NAME + " · "),
          f"the uploaded avatar and the new name show in the settings and the account rail ({shown})")
    desktop.wait_painted()
    driver.screenshot("e2e-settings-en.png")

    # 中文 at once, and back to following the system.
    driver.click("//section[@class='settings']//button[span[text()='中文']]", using="xpath")
    title = wait_until(lambda: text(".settings-title"), lambda t: t == "我", "the Chinese texts", timeout=10)
    check(title == "我" and text(".settings .status") == "在线", "choosing 中文 changes the texts at once")
    desktop.wait_painted()
    driver.screenshot("e2e-settings-zh.png")
    driver.click("//section[@class='settings']//button[span[text()='跟随系统']]", using="xpath")
    back = wait_until(lambda: text(".settings-title"), lambda t: t == "Me", "the English texts again", timeout=10)
    check(back == "Me", "following the system again brings the English texts back")

    # The later scenarios know this account by its first name.
    desktop.page("page.session.updateSelfInfo({ nickname: 'Ben', faceURL: %r })" % face)
