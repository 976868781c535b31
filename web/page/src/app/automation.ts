// When the program runs under WebDriver (its end-to-end test), scripts of the test reach the page's
// session and IM client wrapper here, the same objects the screens use. Outside automation nothing is
// installed.
export const AUTOMATION_GLOBAL = "__zelquinAutomation";

export function installAutomationSeam(
  global: Record<string, unknown>,
  controlled: boolean,
  parts: Record<string, unknown>,
): void {
  if (controlled) global[AUTOMATION_GLOBAL] = Object.freeze({ ...parts });
}
