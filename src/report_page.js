(function () {
  var table = document.getElementById('records');
  var body = table.tBodies[0];
  var heads = table.tHead.rows[0].cells;
  var rows = Array.prototype.slice.call(body.rows);
  var query = document.getElementById('query');
  var status = document.getElementById('status');
  var shown = document.getElementById('shown');
  var sortKey = null, sortDir = 1;
  function value(row, i, num) {
    var c = row.cells[i];
    if (num) { var v = c.getAttribute('data-v'); return v === null ? null : parseFloat(v); }
    return c.textContent;
  }
  function sortBy(key, dir) {
    var i = -1;
    for (var k = 0; k < heads.length; k++) if (heads[k].getAttribute('data-key') === key) i = k;
    if (i < 0) return;
    var num = heads[i].classList.contains('num');
    sortKey = key; sortDir = dir;
    rows.sort(function (a, b) {
      var x = value(a, i, num), y = value(b, i, num);
      if (x === null && y === null) return 0;
      if (x === null) return 1;
      if (y === null) return -1;
      if (num) return (x - y) * dir;
      return x.localeCompare(y) * dir;
    });
    for (var k = 0; k < heads.length; k++) heads[k].removeAttribute('aria-sort');
    heads[i].setAttribute('aria-sort', dir > 0 ? 'ascending' : 'descending');
    rows.forEach(function (r) { body.appendChild(r); });
  }
  function filter() {
    var q = query.value.toLowerCase(), s = status.value, n = 0;
    rows.forEach(function (r) {
      var ok = (!s || r.getAttribute('data-status') === s) &&
               (!q || r.textContent.toLowerCase().indexOf(q) >= 0);
      r.hidden = !ok;
      if (ok) n++;
    });
    shown.textContent = n + ' / ' + rows.length;
    document.body.setAttribute('data-shown', String(n));
  }
  for (var k = 0; k < heads.length; k++) {
    heads[k].addEventListener('click', function (e) {
      var key = e.currentTarget.getAttribute('data-key');
      var num = e.currentTarget.classList.contains('num');
      sortBy(key, key === sortKey ? -sortDir : (num ? -1 : 1));
    });
  }
  query.addEventListener('input', filter);
  status.addEventListener('change', filter);
  // A link can carry the view: #sort=<column>:asc|desc&q=<text>&status=success|failed
  var hash = {};
  location.hash.replace(/^#/, '').split('&').forEach(function (kv) {
    var p = kv.split('=');
    if (p[0]) hash[decodeURIComponent(p[0])] = decodeURIComponent(p[1] || '');
  });
  if (hash.q) query.value = hash.q;
  if (hash.status) status.value = hash.status;
  if (hash.sort) { var s = hash.sort.split(':'); sortBy(s[0], s[1] === 'asc' ? 1 : -1); }
  filter();
  document.body.setAttribute('data-ready', '1');
})();
