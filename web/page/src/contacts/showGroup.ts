import { createStore } from "../store/store";

// Another screen's request to show a group in the contacts screen (the chat header's group name); the
// contacts screen marks it done whether or not the group is in its list.
export const showGroupRequest = createStore<{ groupID: string }>({ groupID: "" });

export const requestShowGroup = (groupID: string) => showGroupRequest.set({ groupID });
