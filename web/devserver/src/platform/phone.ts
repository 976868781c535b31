// The "phone": a page that confirms a pending desktop login or dapp QR session as a chosen user, as the
// phone app does after scanning the code.
import type { DevUser } from "../server.ts";

function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// The short code the desktop shows under its QR code (the page derives it the same way from the id).
export function loginShortCode(uuid: string): string {
  return uuid
    .replace(/[^0-9a-zA-Z]/g, "")
    .slice(0, 6)
    .toUpperCase();
}

// Pending desktop logins are listed newest first, each by the code its desktop shows.
export function phonePage(
  users: DevUser[],
  tickets: Array<{ uuid: string; device: { deviceModel: string } }>,
  dappSessions: Array<{ sessionToken: string }>,
): string {
  const options = users
    .map(
      (user) =>
        `<option value="${escapeHtml(user.userID)}">${escapeHtml(user.nickname)} (${escapeHtml(user.userID)})</option>`,
    )
    .join("");
  const row = (kind: string, id: string, label: string) =>
    `<li>${escapeHtml(label)} <select>${options}</select> ` +
    `<button data-kind="${kind}" data-id="${escapeHtml(id)}">Confirm</button></li>`;
  const rows = [
    ...[...tickets]
      .reverse()
      .map((ticket) =>
        row(
          "uuid",
          ticket.uuid,
          `Desktop login ${loginShortCode(ticket.uuid)} (${ticket.device.deviceModel || "unknown device"})`,
        ),
      ),
    ...dappSessions.map((session) =>
      row("sessionToken", session.sessionToken, `Dapp login ${session.sessionToken}`),
    ),
  ];
  return `<!doctype html>
<html><head><meta charset="utf-8"><title>Phone</title></head>
<body>
<h1>Phone</h1>
<p>Pending logins; pick who confirms each one.</p>
<ul id="pending">${rows.join("") || "<li>Nothing waiting.</li>"}</ul>
<p id="result"></p>
<script>
for (const button of document.querySelectorAll("button[data-kind]")) {
  button.addEventListener("click", async () => {
    const userID = button.parentElement.querySelector("select").value;
    const reply = await fetch("/phone/confirm", {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ [button.dataset.kind]: button.dataset.id, userID }),
    });
    document.getElementById("result").textContent = reply.ok ? "Confirmed." : await reply.text();
    if (reply.ok) button.disabled = true;
  });
}
</script>
</body></html>`;
}
