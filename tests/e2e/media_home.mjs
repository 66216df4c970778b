// A home folder in which the program finds, as a user who installed them
// would leave them: the image engine (the stand-in sd-server), the files of
// one picture and one video model of the built-in table, and optionally the
// chat engine (the stand-in llama-server) with one chat model.
//
// Each engine is a small script that reads its behaviour for the next start
// from a file in the home (see behaveSd / behaveLlama), so a test can change
// it between starts without restarting the program.
import { mkdirSync, writeFileSync, chmodSync, openSync, writeSync, ftruncateSync, closeSync, readFileSync } from 'node:fs';
import { join, resolve, dirname } from 'node:path';
import { BIN, tinyGguf, processesOf, waitFor } from './harness.mjs';

const STANDINS = resolve(BIN, '..', 'tests', 'server');

// The built-in models used here, with their files as the model table lists
// them (name and size). A file is complete when it has its listed size, so
// each is a header followed by a hole: no room taken on the disk.
export const IMAGE_MODEL = {
  id: 'z-image-turbo', name: 'Z-Image Turbo', quant: 'Q4_K', steps: 8,
  main: ['z_image_turbo-Q4_K.gguf', 3864250304],
  parts: [['Qwen3-4B-Instruct-2507-Q4_K_M.gguf', 2497281120], ['ae.safetensors', 335304388]],
};
export const VIDEO_MODEL = {
  id: 'wan2.1-t2v-1.3b', name: 'Wan2.1 文生视频 1.3B', quant: 'FP16', steps: 20, fps: 16,
  main: ['wan2.1_t2v_1.3B_fp16.safetensors', 2838303560],
  parts: [['umt5-xxl-encoder-Q8_0.gguf', 6043068256], ['wan_2.1_vae.safetensors', 253815318]],
};

// The one picture every stand-in job answers (a 1×1 PNG).
export const STANDIN_PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');

function sparseModelFile(path, size) {
  mkdirSync(dirname(path), { recursive: true });
  let head;
  if (path.endsWith('.safetensors')) {
    const meta = Buffer.from('{"__metadata__":{}}');
    const len = Buffer.alloc(8);
    len.writeBigUInt64LE(BigInt(meta.length));
    head = Buffer.concat([len, meta]);
  } else {
    head = Buffer.concat([Buffer.from('GGUF'), Buffer.from([3, 0, 0, 0]), Buffer.alloc(56)]);
  }
  const fd = openSync(path, 'w');
  writeSync(fd, head);
  ftruncateSync(fd, size);
  closeSync(fd);
}

function installModel(models, m) {
  sparseModelFile(join(models, 'image', m.id, m.main[0]), m.main[1]);
  for (const [file, size] of m.parts) sparseModelFile(join(models, 'image', 'common', file), size);
}

// An engine script that takes its environment from `envFile` at each start.
function engineScript(path, envFile, standin) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(envFile, '');
  writeFileSync(path, `#!/bin/sh\n. '${envFile}'\nexec '${standin}' "$@"\n`);
  chmodSync(path, 0o755);
}

function writeBehaviour(file, vars) {
  writeFileSync(file, Object.entries(vars).map(([k, v]) => `export ${k}='${String(v).replace(/'/g, "'\\''")}'\n`).join(''));
}

// Fills `home` (a Session's prepare hook). `video` adds the video model,
// `chat` the chat engine and its model (then `port` is the chat port).
// Returns the paths a test checks.
export function prepareMediaHome(home, { video = true, chat = false, port = 0 } = {}) {
  const data = join(home, 'data', 'Sarvenix');
  const models = join(home, 'models');
  mkdirSync(data, { recursive: true });
  const sd = join(data, 'engines', 'sd', 'master-e2e-cpu', 'sd-server');
  engineScript(sd, join(home, 'sd.env'), join(STANDINS, 'sd-server'));
  writeFileSync(join(data, 'engines', 'sd', 'engine.json'), JSON.stringify({ tag: 'master-e2e', variant: 'cpu', server_path: sd }));
  installModel(models, IMAGE_MODEL);
  if (video) installModel(models, VIDEO_MODEL);
  // The desktop's pictures folder, as the user-directories file names it.
  mkdirSync(join(home, 'config'), { recursive: true });
  writeFileSync(join(home, 'config', 'user-dirs.dirs'), 'XDG_PICTURES_DIR="$HOME/Pictures"\n');
  const out = { data, models, works: join(home, 'Pictures', 'Sarvenix'), gallery: join(data, 'images.json') };
  const settings = { models_dir: models };
  if (chat) {
    const llama = join(data, 'engines', 'llama-b10470-bin', 'llama-server');
    engineScript(llama, join(home, 'llama.env'), join(STANDINS, 'llama-server'));
    writeFileSync(join(data, 'engines', 'engine.json'), JSON.stringify({ tag: 'b10470', variant: 'cpu', server_path: llama }));
    const dir = join(models, 'org__E2E-GGUF');
    mkdirSync(dir, { recursive: true });
    out.chatModel = join(dir, 'E2E-Q4_K_M.gguf');
    writeFileSync(out.chatModel, tinyGguf());
    settings.port = port;
  }
  writeFileSync(join(data, 'settings.json'), JSON.stringify(settings));
  return out;
}

// The stand-ins' behaviour from their next start on (FAKE_SD_* / FAKE_LLAMA_*).
export const behaveSd = (home, vars) => writeBehaviour(join(home, 'sd.env'), vars);
export const behaveLlama = (home, vars) => writeBehaviour(join(home, 'llama.env'), vars);

// The gallery file as the program wrote it.
export const galleryOf = (paths) => JSON.parse(readFileSync(paths.gallery, 'utf8'));

// The stand-in engine processes started for this home: { sd, llama } counts.
// Waits, within `ms`, until the engines running are those given: a
// switch stops one before it starts the other, a moment the page already
// shows as loading.
export async function enginesBecome(home, want, ms = 15000) {
  const same = () => JSON.stringify(enginesOf(home)) === JSON.stringify(want);
  await waitFor(same, ms, 'engines ' + JSON.stringify(want)).catch(() => {});
  return enginesOf(home);
}

export function enginesOf(home) {
  const list = processesOf(home);
  return {
    sd: list.filter((p) => p.cmd.split(' ')[0].endsWith('/sd-server')).length,
    llama: list.filter((p) => p.cmd.split(' ')[0].endsWith('/llama-server')).length,
  };
}
