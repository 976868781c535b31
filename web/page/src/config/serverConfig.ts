// Server addresses the page talks to.

const IPV4_FORM = /^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$/;

// Four dot-separated groups of one to three digits. A group's value is deliberately not limited to 255:
// the form decides between "address" and "domain name", not whether the address is routable.
export function isIPv4Address(text: string): boolean {
  return IPV4_FORM.test(text.trim());
}
