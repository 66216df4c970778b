// Colour theme. Runs in the head before the body is painted, so the first frame
// already has the right colours. The preference is the raw text "light" or
// "dark" under `theme`; absent means following the desktop ("auto").
(function () {
  const darkQuery = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;

  function pref() {
    try {
      const v = localStorage.getItem('theme');
      return v === 'light' || v === 'dark' ? v : 'auto';
    } catch (e) {
      return 'auto';
    }
  }

  function apply() {
    const p = pref();
    const dark = p === 'dark' || (p === 'auto' && !!(darkQuery && darkQuery.matches));
    document.documentElement.setAttribute('data-theme', dark ? 'dark' : 'light');
    // The window frame follows too; outside the native window there is none.
    try {
      if (typeof window.invoke === 'function') {
        const r = window.invoke('set_window_theme', { theme: p });
        if (r && typeof r.catch === 'function') r.catch(() => {});
      }
    } catch (e) { /* no native window */ }
  }

  window.setTheme = function (v) {
    try {
      if (v === 'light' || v === 'dark') localStorage.setItem('theme', v);
      else localStorage.removeItem('theme');
    } catch (e) { /* storage unavailable: applies for this page only */ }
    apply();
  };

  window.themeSelectHtml = function () {
    const p = pref();
    const opt = (v, label) => '<option value="' + v + '"' + (v === p ? ' selected' : '') + '>' + label + '</option>';
    return '<select id="st-theme">' + opt('auto', '跟随系统') + opt('light', '浅色') + opt('dark', '深色') + '</select>';
  };

  // The Settings page is drawn after this script, so the selector is handled here.
  document.addEventListener('change', (e) => {
    if (e.target && e.target.id === 'st-theme') window.setTheme(e.target.value);
  });

  if (darkQuery) {
    const onChange = () => apply();
    if (typeof darkQuery.addEventListener === 'function') darkQuery.addEventListener('change', onChange);
    else if (typeof darkQuery.addListener === 'function') darkQuery.addListener(onChange);
  }
  apply();
})();
