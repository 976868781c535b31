/// <reference types="vite/client" />

/** The shipped IM core's build fingerprint (set by the page's build from the core's version file). */
declare const __IMCORE_FINGERPRINT__: string;
