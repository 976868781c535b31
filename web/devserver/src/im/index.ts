// The IM server's half of the devserver: REST under /user/, /friend/, /group/, /conversation/,
// /msg/, /third/ and /object/, the WebSocket gateway, and a control API for tests.
import type { DevModule } from "../server.ts";
import { installControl } from "./control.ts";
import { installConversations } from "./conversations.ts";
import { E2eeHistory } from "./e2ee/history.ts";
import { E2eeDirectory } from "./e2ee/index.ts";
import { Friends } from "./friends.ts";
import { Gateway, imWsPath } from "./gateway.ts";
import { Groups } from "./groups.ts";
import { Messaging } from "./messaging.ts";
import { installMsgs } from "./msgs.ts";
import { ObjectStore } from "./objects.ts";
import { Readers } from "./readers.ts";
import { Rest } from "./rest.ts";
import { AnswerRules } from "./rules.ts";
import { ImState } from "./state.ts";
import { installUsers } from "./users.ts";

export { imWsPath } from "./gateway.ts";
export { controlPrefix, controlSecretHeader } from "./control.ts";

export const im: DevModule = (context) => {
  const state = new ImState(context.users);
  const rules = new AnswerRules();
  const rest = new Rest(context, rules);
  const friends = new Friends(state);
  const groups = new Groups(state);
  const readers = new Readers(state, groups);
  // The gateway answers requests through the messaging it also pushes for.
  const gateway: Gateway = new Gateway(context.imTokens, rules, (client, req) =>
    messaging.answer(client, req),
  );
  rest.linkDown = (userID) => gateway.isDown(userID);
  const messaging = new Messaging(
    state,
    gateway,
    {
      memberIDs: (groupID) => groups.memberIDs(groupID),
      blocks: (receiver, sender) => friends.blocks(receiver, sender),
      mayPost: (groupID, userID) => groups.mayPost(groupID, userID),
      dismissed: (groupID) => groups.dismissed(groupID),
    },
    readers,
  );
  const objects = new ObjectStore(context, rules);

  installUsers(rest, state, messaging, (userID) => friends.friendIDs(userID));
  friends.install(rest, messaging);
  context.imGroups = groups.install(rest, messaging);
  installConversations(rest, state, messaging);
  installMsgs(rest, state, messaging, readers, (groupID) => groups.memberIDs(groupID));
  for (const path of ["fcm_update_token", "set_app_badge", "logs/upload"])
    rest.on(`/third/${path}`, () => ({}));
  objects.install(rest);
  new E2eeHistory().install(rest);
  installControl(context, { gateway, rules, messaging, objects, state });
  new E2eeDirectory(messaging, (groupID) => groups.memberIDs(groupID), readers).install(rest, context);

  context.imMessages = {
    addUser: (userID, nickname, faceURL) => void state.addUser(userID, nickname, faceURL),
    send: (msg) => messaging.send(msg),
    onSent: (listener) => messaging.onSent(listener),
  };

  context.upgrades.set(imWsPath, (request, socket, head) => gateway.accept(request, socket, head));
  context.onClose.push(() => gateway.close());
};
