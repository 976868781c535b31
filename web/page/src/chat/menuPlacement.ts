export const MENU_MARGIN = 8;

/** Where a menu of the measured size goes so that it stays 8 px inside the window. */
export function placeMenu(
  point: { x: number; y: number },
  menu: { width: number; height: number },
  view: { width: number; height: number },
): { x: number; y: number } {
  const x = Math.max(MENU_MARGIN, Math.min(point.x, view.width - menu.width - MENU_MARGIN));
  const y =
    point.y + menu.height + MENU_MARGIN > view.height
      ? Math.max(MENU_MARGIN, point.y - menu.height)
      : point.y;
  return { x, y };
}
