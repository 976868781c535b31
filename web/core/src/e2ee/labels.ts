// Fixed ASCII labels every device of the system must share: changing one changes every safety
// number and call key.

/** Written first into the safety number's hash (17 bytes). */
export const SAFETY_NUMBER_LABEL = "Zelquin safety v1";
/** The MLS exporter label of the call key (19 bytes). */
export const CALL_KEY_LABEL = "Zelquin call key v1";
