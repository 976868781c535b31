import { afterEach, describe, expect, it } from "vitest";
import { dom } from "../ui/dom.test-support";
import { ChatsScreen } from "./screens";

afterEach(() => dom.unmount());

describe("the chat list's new-chat menu", () => {
  it("offers add friend, join group, create group and create channel; add friend opens the add-contact dialog", async () => {
    await dom.mount(<ChatsScreen signOut={async () => undefined} showTab={() => undefined} />);
    await dom.click("+");
    const entries = [...dom.root.querySelectorAll(".plus-menu [role=menuitem]")].map(
      (entry) => entry.textContent,
    );
    expect(entries).toEqual(["Add friend", "Join group", "Create group", "Create channel"]);
    await dom.click("Add friend");
    expect(dom.root.querySelector(".plus-menu")).toBeNull();
    expect(dom.root.querySelector(".dialog-title")?.textContent).toBe("Add contact");
  });
});
