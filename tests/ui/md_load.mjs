// Loads the renderer and the highlighter the way the page does (classic
// scripts sharing one global scope), without a DOM: both are pure functions.
import vm from 'node:vm';
import { readUi } from './load.mjs';

export function loadRenderer() {
  const ctx = vm.createContext({});
  for (const f of ['markdown.js', 'highlight.js']) vm.runInContext(readUi(f), ctx, { filename: f });
  return vm.runInContext('({ MD, HL })', ctx);
}
