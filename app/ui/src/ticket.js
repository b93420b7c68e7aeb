// Recognising a pasted ticket. The candidate search looks for a lower-case
// "blob" word, as the program does; the check itself ignores case.

const TICKET_RE = /^blob[a-z0-9]{50,}$/i;

export function ticketCandidate(input) {
  const text = input ?? '';
  const word = text.split(/\s+/).find((w) => w.startsWith('blob'));
  return word ?? text.trim();
}

// 'valid', 'invalid', or null while nothing is typed.
export function ticketValidity(input) {
  if ((input ?? '').trim() === '') return null;
  return TICKET_RE.test(ticketCandidate(input)) ? 'valid' : 'invalid';
}
