import { describe, expect, it } from 'vitest';
import { splitWords } from './words';
import { parseHash, viewerHash } from '../router';

describe('splitWords', () => {
  it.each<[string, string[]]>([
    ['./observe rx -H 192.168.1.10 -c 10', ['./observe', 'rx', '-H', '192.168.1.10', '-c', '10']],
    ['  ./observe   tx pulse  ', ['./observe', 'tx', 'pulse']],
    ['./observe tx custom --file "my wave.csv"', ['./observe', 'tx', 'custom', '--file', 'my wave.csv']],
    ["./observe rx -U '' -H h", ['./observe', 'rx', '-U', '', '-H', 'h']],
    ['', []],
  ])('%j', (line, want) => expect(splitWords(line)).toEqual(want));
});

describe('hash routes', () => {
  it('parses paths and parameters, and round-trips viewer links', () => {
    expect(parseHash('').path).toBe('/');
    expect(parseHash('#/data').path).toBe('/data');
    const r = parseHash(viewerHash('my run', 'a&b=c.bin'));
    expect(r.path).toBe('/data/view');
    expect(r.params.get('session')).toBe('my run');
    expect(r.params.get('file')).toBe('a&b=c.bin');
  });
});
