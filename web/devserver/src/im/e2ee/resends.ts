// Resend requests: a device that cannot open a message asks its author to send it again; the author's
// devices collect the requests addressed to their user and report what they served. Requests are
// filed only by a participant's registered device, only for authors inside the conversation, and a message
// the server holds only as its author's message of that conversation that the requester may read; pending
// and done act only for the caller's own devices.
import { num, requireArg, str, type Caller, type Rest } from "../rest.ts";
import type { Readers } from "../readers.ts";
import type { Json } from "../state.ts";
import type { E2eeGroups } from "./groups.ts";

interface Request {
  conversationID: string;
  clientMsgID: string;
  requesterUserID: string;
  requesterDeviceID: string;
}

const keyOf = (author: string, conversationID: string, clientMsgID: string, device: string) =>
  [author, conversationID, clientMsgID, device].join("\u0000");
const items = (body: Json): Json[] => (Array.isArray(body.items) ? (body.items as Json[]) : []);

export class E2eeResends {
  // author user id → request key → request, in filing order.
  private readonly byAuthor = new Map<string, Map<string, Request>>();
  // Authors whose pending requests the server keeps back for now (a server that lies, for tests).
  private readonly held = new Set<string>();

  constructor(
    private readonly groups: E2eeGroups,
    private readonly readers: Readers,
    private readonly notice: (userIDs: string[], key: string) => void,
  ) {}

  install(rest: Rest): void {
    rest.on("/e2ee/resend/request", (caller, body) => this.request(caller, body));
    rest.on("/e2ee/resend/pending", (caller, body) => {
      this.groups.registered(caller.userID, str(body, "deviceID"));
      const asked = num(body, "limit");
      const limit = asked > 0 ? Math.min(asked, 200) : 200;
      if (this.held.has(caller.userID)) return { requests: [] };
      return { requests: [...(this.byAuthor.get(caller.userID)?.values() ?? [])].slice(0, limit) };
    });
    rest.on("/e2ee/resend/done", (caller, body) => {
      this.groups.registered(caller.userID, str(body, "deviceID"));
      const mine = this.byAuthor.get(caller.userID);
      for (const item of items(body))
        mine?.delete(
          keyOf(
            caller.userID,
            str(item, "conversationID"),
            str(item, "clientMsgID"),
            str(item, "requesterDeviceID"),
          ),
        );
    });
  }

  /**
   * Control: keeps an author's pending requests back (`hold: true`), or hands them over again: with a
   * notice, as when they were filed, unless `quiet`.
   */
  hold(body: Json): void {
    const author = str(body, "userID");
    if (body.hold === true) {
      this.held.add(author);
      return;
    }
    this.held.delete(author);
    if (body.quiet !== true && this.byAuthor.get(author)?.size) this.notice([author], "e2ee.resend");
  }

  private request(caller: Caller, body: Json): void {
    const users = this.groups.participants(caller, body);
    const conversationID = str(body, "conversationID");
    const requesterDeviceID = str(body, "deviceID");
    const wanted = items(body).map((item) => ({
      clientMsgID: str(item, "clientMsgID"),
      author: str(item, "authorUserID"),
    }));
    // Every item is checked before any is filed: a refused request files nothing.
    for (const { clientMsgID, author } of wanted) {
      requireArg(clientMsgID !== "" && users.includes(author), "items");
      requireArg(this.readers.mayName(caller.userID, conversationID, clientMsgID, author), "items");
    }
    const authors = new Set<string>();
    for (const { clientMsgID, author } of wanted) {
      let mine = this.byAuthor.get(author);
      if (!mine) this.byAuthor.set(author, (mine = new Map()));
      mine.set(keyOf(author, conversationID, clientMsgID, requesterDeviceID), {
        conversationID,
        clientMsgID,
        requesterUserID: caller.userID,
        requesterDeviceID,
      });
      authors.add(author);
    }
    if (authors.size > 0) this.notice([...authors], "e2ee.resend");
  }
}
