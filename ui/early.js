// Runs while #app is being parsed, so a side bar the user left collapsed is
// drawn narrow from the first frame instead of shrinking after start-up.
try {
  if (localStorage.getItem('sideCollapsed') === 'true') document.getElementById('app').classList.add('collapsed');
} catch (e) { /* storage unavailable: the side bar starts expanded */ }
