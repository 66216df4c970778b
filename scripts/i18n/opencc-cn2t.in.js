// Simplified Chinese to Traditional Chinese with Taiwan phrases, the way
// OpenCC's "s2twp" configuration converts: split the text at the longest
// phrases of STPhrases, then run each piece through STPhrases+STCharacters,
// TWPhrases and TWVariants, longest prefix first at every position. The
// tables are OpenCC's own, turned into text when the program is built.
(function () {
  const RAW = {
    STPhrases: `@STPhrases@`,
    STCharacters: `@STCharacters@`,
    TWPhrases: `@TWPhrases@`,
    TWVariants: `@TWVariants@`,
  };

  function load(text) {
    const map = new Map();
    let maxLen = 0;
    for (const line of text.split('\n')) {
      const tab = line.indexOf('\t');
      if (tab <= 0) continue;
      const key = line.slice(0, tab);
      if (map.has(key)) continue;
      const value = line.slice(tab + 1).split(' ')[0];
      map.set(key, value);
      const n = Array.from(key).length;
      if (n > maxLen) maxLen = n;
    }
    return { maps: [map], maxLen };
  }

  function group(a, b) {
    return { maps: a.maps.concat(b.maps), maxLen: Math.max(a.maxLen, b.maxLen) };
  }

  // The longest key of the dictionary that starts chars at i: [length, value].
  function match(dict, chars, i) {
    for (let n = Math.min(dict.maxLen, chars.length - i); n > 0; n--) {
      const key = chars.slice(i, i + n).join('');
      for (const m of dict.maps) {
        const v = m.get(key);
        if (v !== undefined) return [n, v];
      }
    }
    return null;
  }

  function convertWith(dict, text) {
    const chars = Array.from(text);
    let out = '';
    for (let i = 0; i < chars.length;) {
      const m = match(dict, chars, i);
      if (m) {
        out += m[1];
        i += m[0];
      } else {
        out += chars[i];
        i++;
      }
    }
    return out;
  }

  function segments(dict, text) {
    const chars = Array.from(text);
    const out = [];
    // Characters outside every phrase stay together as one piece, so later
    // stages can still match phrases across them.
    let loose = '';
    for (let i = 0; i < chars.length;) {
      const m = match(dict, chars, i);
      if (!m) {
        loose += chars[i++];
        continue;
      }
      if (loose) out.push(loose);
      loose = '';
      out.push(chars.slice(i, i + m[0]).join(''));
      i += m[0];
    }
    if (loose) out.push(loose);
    return out;
  }

  let tables = null;
  function build() {
    if (!tables) {
      const phrases = load(RAW.STPhrases);
      tables = {
        seg: phrases,
        chain: [group(phrases, load(RAW.STCharacters)), load(RAW.TWPhrases), load(RAW.TWVariants)],
      };
    }
    return tables;
  }

  window.OpenCC = {
    Converter(opts) {
      if (!opts || opts.from !== 'cn' || opts.to !== 'twp') throw new Error('only cn to twp is carried');
      const t = build();
      return (text) => {
        let parts = segments(t.seg, String(text));
        for (const d of t.chain) parts = parts.map((p) => convertWith(d, p));
        return parts.join('');
      };
    },
  };
})();
