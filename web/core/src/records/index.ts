export * from "./codec.js";
export * from "./message.js";
export * from "./content.js";
export * from "./session.js";
export * from "./conversation.js";
