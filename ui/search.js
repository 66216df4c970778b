// The Models page's search tab: the query form, the hits, a repository's
// quantisations with fit and speed, and the download actions that fill the
// slots above.
'use strict';

Object.assign(S, {
  search: { q: '', draft: null, hits: null, loading: false, repo: null, quants: null, qLoading: false, note: '' },
  dlDone: {},
});

const SEARCH_EMPTY = '没有找到，换个关键词试试（例如 qwen3.8、gemma-4），也可以直接粘贴 HuggingFace 模型页的链接';
const SEARCH_HINT = '输入模型名字搜索 HuggingFace 上的 GGUF 模型，例如 qwen3.8、gemma-4、glm；也可以直接粘贴模型页链接';
const CHECK_ICON = '<svg viewBox="0 0 24 24" width="15" height="15" aria-hidden="true"><path d="M5 12.5l4.5 4.5L19 7.5" fill="none" stroke="currentColor" stroke-width="2.4" stroke-linecap="round" stroke-linejoin="round"/></svg>';

function quantButton(repo, q) {
  const id = repo + ':' + q.quant;
  const path = q.installed_path || S.dlDone[id];
  if (path) {
    const runnable = Array.isArray(S.local) && S.local.some((m) => m && m.path === path);
    return (
      '<span class="dl-finished">' + CHECK_ICON + '下载完成</span>' +
      (runnable ? '<button type="button" class="btn" data-act="goRun" data-path="' + esc(path) + '">运行</button>' : '')
    );
  }
  return (
    '<button type="button" class="btn primary" data-act="download" data-repo="' + esc(repo) +
    '" data-quant="' + esc(q.quant) + '" data-vision="1">下载</button>'
  );
}

function quantRow(repo, q) {
  const files = Array.isArray(q.files) ? q.files : [];
  const sub = files.length > 1 ? files.length + ' 个分卷' : files.length ? files[0].name : '';
  return (
    '<div class="hf-item hf-quant">' +
    '<div class="hf-main"><div class="hf-name">' + esc(q.quant) + '</div><div class="hf-sub">' + esc(sub) + '</div></div>' +
    '<div class="hf-size">' + fmtGB(q.bytes) + '</div>' +
    '<div class="hf-fit"><span class="tier ' + esc(q.tier) + '">' + esc(q.tier_label) + '</span>' +
    '<span class="hf-tps">' + esc(fmtTps(q.est_tps)) + '（估算）</span></div>' +
    '<div class="hf-act">' + dlSlot(repo + ':' + q.quant, quantButton(repo, q)) + '</div>' +
    '</div>'
  );
}

function searchBody() {
  const s = S.search;
  if (s.repo) {
    let list;
    if (s.qLoading) list = '<div class="hf-note">正在读取文件列表…</div>';
    else if (Array.isArray(s.quants) && s.quants.length) list = s.quants.map((q) => quantRow(s.repo, q)).join('');
    else list = '<div class="hf-note">这个仓库里没有 GGUF 文件</div>';
    return (
      '<div class="hf-repo-head"><button type="button" class="btn small" data-act="searchBack">← 返回结果</button>' +
      '<h3 class="mono">' + esc(s.repo) + '</h3></div>' +
      '<div class="hf-list">' + list + '</div>'
    );
  }
  if (s.loading) return '<div class="hf-note">搜索中…</div>';
  if (Array.isArray(s.hits)) {
    if (!s.hits.length) return '<div class="hf-note">' + esc(s.note || SEARCH_EMPTY) + '</div>';
    return (
      '<div class="hf-list">' +
      s.hits
        .map(
          (h) =>
            '<div class="hf-item hf-hit"><div class="hf-main"><div class="hf-name">' + esc(h.id) + '</div>' +
            '<div class="hf-sub">下载 ' + finiteOr0(h.downloads).toLocaleString(document.documentElement.lang || undefined) + ' · 赞 ' + finiteOr0(h.likes) + '</div></div>' +
            '<button type="button" class="btn" data-act="openRepo" data-repo="' + esc(h.id) + '">查看版本</button></div>'
        )
        .join('') +
      '</div>'
    );
  }
  return '<div class="hf-note">' + SEARCH_HINT + '</div>';
}

function searchPane() {
  const s = S.search;
  const value = s.draft != null ? s.draft : s.q;
  return (
    '<form class="hf-form" data-submit="search">' +
    '<label class="sr-only" for="sq">搜索</label>' +
    '<input id="sq" name="sq" type="text" autocomplete="off" spellcheck="false" placeholder="搜索模型名，或粘贴 HuggingFace 模型链接…" value="' + esc(value) + '">' +
    '<button type="submit" class="btn primary">搜索</button>' +
    '</form>' +
    '<div class="hf-body">' + searchBody() + '</div>'
  );
}

async function startModelDownload(repo, quant, vision) {
  const id = repo + ':' + quant;
  // A second click while the first runs would start a rival job whose
  // cancel flag replaces the running one's.
  const cur = S.downloads[id];
  if (cur && cur.status === 'downloading') return;
  dlBegin(id);
  render();
  try {
    const path = await call('download_model', { repo, quant, vision });
    toast('下载完成');
    dlFinished(id);
    if (typeof path === 'string' && path) S.dlDone[id] = path;
    if (typeof refreshAfterDownload === 'function') await refreshAfterDownload();
    else render();
  } catch (e) {
    dlEnded(id, e);
    render();
  }
}

// The open repository's rows asked again, when a download of it ended with
// no call of this page waiting for it.
async function reloadRepoQuants(repo) {
  if (S.search.repo !== repo) return;
  try {
    const rows = await invoke('repo_quants', { repo });
    if (S.search.repo === repo && Array.isArray(rows)) S.search.quants = rows;
  } catch (e) {
    // The rows stay as they were.
  }
}

Object.assign(actions, {
  download: (d) => startModelDownload(d.repo, d.quant, d.vision === '1'),
  downloadSel: (d) => {
    const sel = d.sel ? document.getElementById(d.sel) : null;
    if (!sel) return undefined;
    return startModelDownload(d.repo, sel.value, d.vision === '1');
  },
  openRepo: async (d) => {
    if (!d.repo) return;
    Object.assign(S.search, { repo: d.repo, quants: null, qLoading: true });
    render();
    let rows = [];
    try {
      rows = await call('repo_quants', { repo: d.repo });
    } catch (e) {
      rows = [];
    }
    // The user may have gone back or opened another repository meanwhile.
    if (S.search.repo === d.repo) Object.assign(S.search, { quants: Array.isArray(rows) ? rows : [], qLoading: false });
    render();
  },
  searchBack: () => {
    S.search.repo = null;
    render();
  },
});

Object.assign(submitHandlers, {
  search: async (form) => {
    const input = form.querySelector('#sq');
    const q = (input ? input.value : '').trim();
    if (!q) return;
    Object.assign(S.search, { q, draft: null, loading: true, hits: null, repo: null, note: '' });
    render();
    try {
      const hits = await call('search_hf', { query: q });
      S.search.hits = Array.isArray(hits) ? hits : [];
    } catch (e) {
      const text = errText(e);
      S.search.hits = [];
      if (text.startsWith('NO_GGUF|')) S.search.note = text.slice(8);
      // A search that never reached the hub found nothing only because it failed.
      else {
        const why = text.split(/\r?\n/)[0];
        S.search.note = /^搜索失败/.test(why) ? why : '搜索失败：' + why;
      }
    }
    S.search.loading = false;
    render();
  },
});

// What is typed survives a redraw, and a redraw while the field has the focus
// gives the focus (and the caret) back to it.
document.addEventListener('input', (e) => {
  if (e.target instanceof Element && e.target.id === 'sq') S.search.draft = e.target.value;
});
render = (function (inner) {
  return function () {
    const el = document.activeElement;
    const caret = el && el.id === 'sq' ? { start: el.selectionStart, end: el.selectionEnd } : null;
    inner();
    const sq = caret ? $('#sq') : null;
    if (sq && document.activeElement !== sq) {
      sq.focus();
      try {
        sq.setSelectionRange(caret.start, caret.end);
      } catch (e) {
        // A field without a text selection.
      }
    }
  };
})(render);
