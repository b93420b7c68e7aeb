import { describe, expect, test } from 'vitest';
import { ticketCandidate, ticketValidity } from '../../src/ticket.js';

const body50 = 'a1b2c3d4e5'.repeat(5);
const ticket = 'blob' + body50 + 'xyz';

describe('ticket candidate', () => {
  test.each([
    ['the ticket alone', ticket, ticket],
    ['surrounded by white space', `  \n${ticket}\t `, ticket],
    ['inside a sentence', `Salut, voici le billet : ${ticket} à bientôt`, ticket],
    ['the first blob word wins', `blobx ${ticket}`, 'blobx'],
    ['a capitalised word does not count', `Voici BLOB${body50.toUpperCase()} merci`, `Voici BLOB${body50.toUpperCase()} merci`],
    ['no word: the trimmed text', '  rien du tout  ', 'rien du tout'],
  ])('%s', (_, input, candidate) => {
    expect(ticketCandidate(input)).toBe(candidate);
  });
});

describe('ticket validity', () => {
  test.each([
    ['empty', '', null],
    ['only spaces', '   ', null],
    ['a ticket', ticket, 'valid'],
    ['a ticket in a sentence', `voici ${ticket} !`, 'valid'],
    ['capitals alone (the check ignores case)', 'BLOB' + body50.toUpperCase(), 'valid'],
    ['capitals inside a sentence', 'voici BLOB' + body50.toUpperCase(), 'invalid'],
    ['49 characters after blob', 'blob' + body50.slice(1), 'invalid'],
    ['exactly 50 characters after blob', 'blob' + body50, 'valid'],
    ['a hyphen', 'blob' + body50.slice(0, 25) + '-' + body50.slice(25), 'invalid'],
    ['some other text', 'bonjour', 'invalid'],
  ])('%s', (_, input, expected) => {
    expect(ticketValidity(input)).toBe(expected);
  });
});
