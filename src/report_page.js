(function () {
  'use strict';
  var $ = function (id) { return document.getElementById(id); };
  // The page's own texts, in the language of its lang attribute.
  var WORDS = {
    zh: { setting: '设置: ', all: ': 全部', none: '(无)', lo: '下限', hi: '上限', ranges: '指标范围',
      active: function (n) { return '（' + n + ' 项）'; }, batch: '批次: ', colour: '颜色: ',
      scale: '（蓝低红高，灰色: 无）', sharpe: '夏普比率', alphas: 'Alpha 数',
      skipped: function (n) { return n + ' 条记录的指标不是有限数，未画出。'; },
      expr: '表达式: ', showAll: function (e) { return '显示全部表达式（现只看 ' + e + '）'; },
      rcols: ['表达式', '变体', '记录', '夏普比率 最小', '夏普比率 中位数', '夏普比率 最大', '适应度 最小',
        '适应度 中位数', '适应度 最大', '最佳夏普比率的设置'],
      groups: function (n) { return n + ' 个表达式'; },
      first: function (n) { return '，按当前排序显示前 ' + n + ' 个'; }, sort: ' · 点击列名排序' },
    en: { setting: 'Settings: ', all: ': all', none: '(none)', lo: 'at least', hi: 'at most',
      ranges: 'Figure ranges', active: function (n) { return ' (' + n + ' set)'; }, batch: 'batch: ',
      colour: 'Colour: ', scale: ' (blue low, red high, grey: none)', sharpe: 'Sharpe', alphas: 'Alphas',
      skipped: function (n) { return 'Not drawn, a figure not finite: ' + n + '.'; },
      expr: 'Expression: ', showAll: function (e) { return 'Show every expression (now only ' + e + ')'; },
      rcols: ['Expression', 'Variants', 'Records', 'Sharpe min', 'Sharpe median', 'Sharpe max', 'Fitness min',
        'Fitness median', 'Fitness max', 'Settings of the best Sharpe'],
      groups: function (n) { return 'Expressions: ' + n; },
      first: function (n) { return ', the first ' + n + ' in the current order shown'; },
      sort: ' · click a column\'s name to sort' }
  }[document.documentElement.lang === 'en' ? 'en' : 'zh'];
  // The rows come in pieces (no one string holds a campaign's data); each
  // piece is parsed, taken and dropped from the document. A piece holds the
  // values of each place of its rows (null: none there); at a coded place
  // a text is new, and takes the next number of that place, or a number
  // names a text met before; at a place of runs, -k repeats the value
  // before it k times.
  var D = JSON.parse($('data').textContent), rows = [], W = D.width, texts = {};
  D.coded.forEach(function (at) { texts[at] = []; });
  document.querySelectorAll('script.rows').forEach(function (p) {
    var part = JSON.parse(p.textContent), n = part.n, c = part.c, j, at;
    D.runs.forEach(function (at) {
      var col = c[at], known = texts[at], full = [], last = null;
      if (!col) return;
      for (var j = 0; j < col.length; j++) {
        var v = col[j];
        if (typeof v === 'number' && v < 0) {
          for (var k = v; k < 0; k++) full.push(last);
          continue;
        }
        if (typeof v === 'string') known.push(v);
        last = known && typeof v === 'number' ? known[v] : v;
        full.push(last);
      }
      c[at] = full;
    });
    for (j = 0; j < n; j++) {
      var r = new Array(W);
      for (at = 0; at < W; at++) r[at] = c[at] ? c[at][j] : null;
      rows.push(r);
    }
    p.remove();
  });
  var sources = D.sources, settingsText = D.settings, N = rows.length;
  var body = document.body;
  body.setAttribute('data-total', String(N));
  // A row's settings as the text of their JSON ('' when not known).
  function stext(r) { return r[5] === null ? '' : settingsText[r[5]]; }

  // ---------------------------------------------------------------- columns
  // The distinct settings, parsed once each; each member found becomes a
  // column of its own.
  var settingsOf = [], settingKeys = [];
  settingsText.forEach(function (s, k) {
    var o = null;
    try { o = JSON.parse(s); } catch (e) { o = null; }
    if (!o || typeof o !== 'object' || Array.isArray(o)) o = null;
    settingsOf[k] = o;
    if (o) Object.keys(o).forEach(function (key) { if (settingKeys.indexOf(key) < 0) settingKeys.push(key); });
  });
  // A setting's value as text; null when the settings lack it.
  function settingValue(k, key) {
    var o = k === null ? null : settingsOf[k];
    if (!o || !Object.prototype.hasOwnProperty.call(o, key)) return null;
    var v = o[key];
    return typeof v === 'string' ? v : JSON.stringify(v);
  }
  var cols = [];
  D.columns.forEach(function (c) {
    cols.push({ key: c.key, label: c.label, title: c.key, num: c.num, at: c.at });
    if (c.key === 'settings') {
      settingKeys.forEach(function (k) {
        cols.push({ key: 'set.' + k, label: WORDS.setting + k, title: 'settings.' + k, num: false, set: k });
      });
    }
  });
  var byKey = {};
  cols.forEach(function (c) { byKey[c.key] = c; });
  function raw(i, c) {
    var r = rows[i];
    if (c.key === 'batch') return sources[r[0]][0];
    if (c.key === 'file') return sources[r[0]][1];
    if (c.key === 'settings') return stext(r);
    if (c.set !== undefined) return settingValue(r[5], c.set);
    return r[c.at];
  }
  // A number, or null (absent, or not finite: a text such as "NaN").
  function num(v) { return typeof v === 'number' ? v : null; }
  function text(i, c) {
    var v = raw(i, c);
    if (v === null || v === undefined) return '';
    if (c.num && typeof v === 'number') return v.toFixed(c.key === 'time_cost' ? 2 : 4);
    return String(v);
  }
  var at = function (key) { return byKey[key].at; };
  var SHARPE = at('sharpe_ratio'), FIT = at('fitness'), TURN = at('turnover');

  // The settings that vary in the data, each a choice of its values with
  // their counts ('(无)': the settings lack it).
  var NONE = WORDS.none, choices = [];
  (function () {
    var perSettings = new Array(settingsText.length).fill(0), unknown = 0;
    for (var i = 0; i < N; i++) { if (rows[i][5] === null) unknown++; else perSettings[rows[i][5]]++; }
    settingKeys.forEach(function (key) {
      var counts = new Map(), of = settingsText.map(function (s, k) { return settingValue(k, key); });
      function count(v, n) { if (n) counts.set(v, (counts.get(v) || 0) + n); }
      perSettings.forEach(function (n, k) { count(of[k] === null ? NONE : of[k], n); });
      count(NONE, unknown);
      if (counts.size < 2) return;
      var values = Array.from(counts.keys()).sort(function (a, b) {
        var x = Number(a), y = Number(b);
        if (a !== NONE && b !== NONE && isFinite(x) && isFinite(y) && a !== '' && b !== '') return x - y;
        return a === NONE ? 1 : b === NONE ? -1 : a < b ? -1 : a > b ? 1 : 0;
      });
      choices.push({ key: key, of: of, values: values, counts: counts });
    });
  })();
  // The figures that a range can bound: every column of numbers.
  var ranged = cols.filter(function (c) { return c.num && c.at !== undefined; });

  // ------------------------------------------------------------- the view
  var fields = ['q', 'status', 'batch'];
  // The bounds of the figures' ranges (min.<key>, max.<key>) and the
  // settings chosen (set.<key>), as their texts.
  // The expression chosen in the robustness view (expr), and that view's
  // sort (rsort: a key of RCOLS, rdir).
  var state = { sort: null, dir: 1, latest: false, colour: '', hide: null, lo: {}, hi: {}, set: {},
    expr: '', rsort: 'sharpe_med', rdir: -1 };
  fields.forEach(function (f) { state[f] = ''; });
  // The thresholds of earlier pages' fragments, as bounds.
  var OLD = { sharpe: ['lo', 'sharpe_ratio'], fitness: ['lo', 'fitness'], tmin: ['lo', 'turnover'],
    tmax: ['hi', 'turnover'], returns: ['lo', 'annual_return'], drawdown: ['hi', 'max_drawdown'] };
  function decode(s) {
    try { return decodeURIComponent(s); } catch (e) { return s; }
  }
  function readHash() {
    var h = {};
    location.hash.replace(/^#/, '').split('&').forEach(function (kv) {
      var eq = kv.indexOf('=');
      var k = decode(eq < 0 ? kv : kv.slice(0, eq)), v = eq < 0 ? '' : decode(kv.slice(eq + 1));
      if (k) h[k] = v;
    });
    fields.forEach(function (f) { state[f] = typeof h[f] === 'string' ? h[f] : ''; });
    state.lo = {}; state.hi = {}; state.set = {};
    Object.keys(OLD).forEach(function (k) { if (h[k]) state[OLD[k][0]][OLD[k][1]] = h[k]; });
    Object.keys(h).forEach(function (k) {
      var dot = k.indexOf('.'), kind = k.slice(0, dot), key = k.slice(dot + 1);
      if (dot < 0 || h[k] === '') return;
      if ((kind === 'min' || kind === 'max') && byKey[key] && byKey[key].num) state[kind === 'min' ? 'lo' : 'hi'][key] = h[k];
      else if (kind === 'set' && settingKeys.indexOf(key) >= 0) state.set[key] = h[k];
    });
    state.latest = h.latest === '1';
    state.expr = typeof h.expr === 'string' ? h.expr : '';
    state.rsort = 'sharpe_med'; state.rdir = -1;
    if (h.rsort) {
      var rs = h.rsort.split(':');
      if (RCOLS.some(function (c) { return c.key === rs[0]; })) { state.rsort = rs[0]; state.rdir = rs[1] === 'asc' ? 1 : -1; }
    }
    state.colour = h.colour === 'batch' ? 'batch' : '';
    state.sort = null;
    if (h.sort) {
      var s = h.sort.split(':');
      if (byKey[s[0]]) { state.sort = s[0]; state.dir = s[1] === 'asc' ? 1 : -1; }
    }
    state.hide = typeof h.hide === 'string' ? (h.hide ? h.hide.split(',') : []) : null;
  }
  function writeHash() {
    var parts = [];
    fields.forEach(function (f) { if (state[f] !== '') parts.push(f + '=' + encodeURIComponent(state[f])); });
    Object.keys(state.set).forEach(function (k) { parts.push('set.' + encodeURIComponent(k) + '=' + encodeURIComponent(state.set[k])); });
    ranged.forEach(function (c) {
      if (state.lo[c.key]) parts.push('min.' + c.key + '=' + encodeURIComponent(state.lo[c.key]));
      if (state.hi[c.key]) parts.push('max.' + c.key + '=' + encodeURIComponent(state.hi[c.key]));
    });
    if (state.expr) parts.push('expr=' + encodeURIComponent(state.expr));
    if (state.rsort !== 'sharpe_med' || state.rdir !== -1) parts.push('rsort=' + state.rsort + ':' + (state.rdir > 0 ? 'asc' : 'desc'));
    if (state.latest) parts.push('latest=1');
    if (state.colour) parts.push('colour=' + state.colour);
    if (state.sort) parts.push('sort=' + encodeURIComponent(state.sort) + ':' + (state.dir > 0 ? 'asc' : 'desc'));
    if (state.hide) parts.push('hide=' + state.hide.map(encodeURIComponent).join(','));
    try { history.replaceState(null, '', '#' + parts.join('&')); } catch (e) { /* a view that is not kept */ }
  }
  function hidden(c) {
    if (state.hide) return state.hide.indexOf(c.key) >= 0;
    return c.key === 'settings' && settingKeys.length === 0;
  }

  // --------------------------------------------------------- the selection
  // sel: the rows shown; base: those that every filter but the expression
  // chosen passes (the robustness view's), in row order.
  var hay = null, latest = null, sel = [], base = [];
  function haystack(i) {
    if (!hay) hay = new Array(N);
    if (hay[i] === undefined) {
      var r = rows[i], s = sources[r[0]];
      hay[i] = (r[2] + '\n' + r[3] + '\n' + r[4] + '\n' + stext(r) + '\n' + r[1] + '\n' + s[0] + '\n' + s[1]).toLowerCase();
    }
    return hay[i];
  }
  // Whether each row is the latest outcome of its expression and settings.
  function latestRows() {
    if (latest) return latest;
    var best = new Map();
    for (var i = 0; i < N; i++) {
      var k = rows[i][2] + '\u0000' + rows[i][5], j = best.get(k);
      if (j === undefined || !(rows[i][7] < rows[j][7])) best.set(k, i);
    }
    latest = new Uint8Array(N);
    best.forEach(function (i) { latest[i] = 1; });
    return latest;
  }
  function bound(v) {
    var x = parseFloat(v);
    return isFinite(x) ? x : null;
  }
  var keyCache = {};
  function sortKeys(c) {
    if (keyCache[c.key]) return keyCache[c.key];
    var k = new Array(N);
    for (var i = 0; i < N; i++) {
      var v = raw(i, c);
      k[i] = c.num ? num(v) : (v === null || v === undefined ? null : String(v));
    }
    return (keyCache[c.key] = k);
  }
  function select() {
    var q = state.q.toLowerCase(), st = state.status, b = state.batch;
    // The bounds in force: [place in the row, lower, upper].
    var bounds = [];
    ranged.forEach(function (c) {
      var lo = bound(state.lo[c.key]), hi = bound(state.hi[c.key]);
      if (lo !== null || hi !== null) bounds.push([c.at, lo, hi]);
    });
    // The settings chosen: for each, whether each distinct settings passes.
    var chosen = Object.keys(state.set).map(function (key) {
      var want = state.set[key], pass = settingsText.map(function (t, k) {
        var v = settingValue(k, key);
        return (v === null ? NONE : v) === want;
      });
      return { pass: pass, unknown: want === NONE };
    });
    var last = state.latest ? latestRows() : null, ex = state.expr;
    sel = []; base = [];
    rowLoop:
    for (var i = 0; i < N; i++) {
      var r = rows[i];
      if (st && (st === 'success') !== (r[1] === 'success')) continue;
      if (b && sources[r[0]][0] !== b) continue;
      if (last && !last[i]) continue;
      for (var k = 0; k < bounds.length; k++) {
        var v = r[bounds[k][0]];
        if (typeof v !== 'number' || (bounds[k][1] !== null && v < bounds[k][1]) ||
            (bounds[k][2] !== null && v > bounds[k][2])) continue rowLoop;
      }
      for (var c = 0; c < chosen.length; c++) {
        if (r[5] === null ? !chosen[c].unknown : !chosen[c].pass[r[5]]) continue rowLoop;
      }
      if (q && haystack(i).indexOf(q) < 0) continue;
      base.push(i);
      if (ex && r[2] !== ex) continue;
      sel.push(i);
    }
    if (state.sort && byKey[state.sort]) {
      var col = byKey[state.sort], keys = sortKeys(col), dir = state.dir;
      sel.sort(function (a, b2) {
        var x = keys[a], y = keys[b2];
        if (x === null || y === null) return x === y ? a - b2 : x === null ? 1 : -1;
        if (x < y) return -dir;
        if (x > y) return dir;
        return a - b2;
      });
    }
    $('shown').textContent = sel.length + ' / ' + N;
    body.setAttribute('data-shown', String(sel.length));
  }

  // -------------------------------------------------------------- the table
  var table = $('records'), wrap = $('tablewrap');
  var thead = table.tHead, tbody = table.tBodies[0];
  var ROW = 27, found = -1, shownCols = [];
  function header() {
    shownCols = cols.filter(function (c) { return !hidden(c); });
    var tr = document.createElement('tr');
    shownCols.forEach(function (c) {
      var th = document.createElement('th');
      th.scope = 'col';
      th.textContent = c.label;
      th.title = c.title;
      th.setAttribute('data-key', c.key);
      if (c.num) th.className = 'num';
      if (state.sort === c.key) th.setAttribute('aria-sort', state.dir > 0 ? 'ascending' : 'descending');
      tr.appendChild(th);
    });
    thead.replaceChildren(tr);
  }
  function spacer(h) {
    var tr = document.createElement('tr'), td = document.createElement('td');
    tr.className = 'spacer';
    td.colSpan = shownCols.length || 1;
    td.style.height = h + 'px';
    tr.appendChild(td);
    return tr;
  }
  function render() {
    var view = wrap.clientHeight || 600;
    var first = Math.max(0, Math.floor(wrap.scrollTop / ROW) - 10);
    var last = Math.min(sel.length, first + Math.ceil(view / ROW) + 20);
    var frag = document.createDocumentFragment();
    if (first > 0) frag.appendChild(spacer(first * ROW));
    for (var k = first; k < last; k++) {
      var i = sel[k], tr = document.createElement('tr');
      tr.className = (rows[i][1] === 'success' ? 'success' : 'failed') + (i === found ? ' found' : '');
      tr.setAttribute('data-i', String(i));
      for (var c = 0; c < shownCols.length; c++) {
        var col = shownCols[c], td = document.createElement('td'), t = text(i, col);
        td.className = 'c-' + col.key + (col.num ? ' num' : '');
        if (t && !col.num) td.title = t;
        td.textContent = t;
        tr.appendChild(td);
      }
      frag.appendChild(tr);
    }
    if (last < sel.length) frag.appendChild(spacer((sel.length - last) * ROW));
    tbody.replaceChildren(frag);
    tbody.classList.remove('static');
    var probe = tbody.querySelector('tr:not(.spacer)');
    if (probe && probe.offsetHeight > 0 && probe.offsetHeight !== ROW) {
      ROW = probe.offsetHeight;
      render();
    }
  }
  var pending = false;
  wrap.addEventListener('scroll', function () {
    if (pending) return;
    pending = true;
    requestAnimationFrame(function () { pending = false; render(); });
  });
  thead.addEventListener('click', function (e) {
    var th = e.target.closest('th');
    if (!th) return;
    var key = th.getAttribute('data-key'), c = byKey[key];
    if (state.sort === key) state.dir = -state.dir;
    else { state.sort = key; state.dir = c.num ? -1 : 1; }
    update(false);
  });

  // ------------------------------------------------------------- controls
  // A select for each setting that varies, a pair of bounds for each figure.
  var choiceBox = $('choices'), rangeList = $('rangelist'), choiceEls = {}, boundEls = [];
  choices.forEach(function (ch) {
    var sel2 = document.createElement('select');
    sel2.setAttribute('aria-label', WORDS.setting + ch.key);
    sel2.setAttribute('data-setting', ch.key);
    var all = document.createElement('option');
    all.value = '';
    all.textContent = ch.key + WORDS.all;
    sel2.appendChild(all);
    ch.values.forEach(function (v) {
      var o = document.createElement('option');
      o.value = v;
      o.textContent = ch.key + ': ' + v + ' (' + ch.counts.get(v) + ')';
      sel2.appendChild(o);
    });
    sel2.addEventListener('change', function () {
      if (sel2.value === '') delete state.set[ch.key]; else state.set[ch.key] = sel2.value;
      update(false);
    });
    choiceEls[ch.key] = sel2;
    choiceBox.appendChild(sel2);
  });
  ranged.forEach(function (c) {
    var line = document.createElement('div');
    line.className = 'range';
    var name = document.createElement('span');
    name.textContent = c.label;
    name.title = c.title;
    line.appendChild(name);
    [['lo', '≥', WORDS.lo], ['hi', '≤', WORDS.hi]].forEach(function (side) {
      var box = document.createElement('input');
      box.type = 'number';
      box.step = 'any';
      box.className = 'thr';
      box.setAttribute('data-bound', side[0] === 'lo' ? 'min.' + c.key : 'max.' + c.key);
      box.setAttribute('aria-label', c.label + ' ' + side[2]);
      box.addEventListener('input', function () {
        if (box.value === '') delete state[side[0]][c.key]; else state[side[0]][c.key] = box.value;
        update(false);
      });
      line.appendChild(document.createTextNode(' ' + side[1] + ' '));
      line.appendChild(box);
      boundEls.push([box, side[0], c.key]);
    });
    rangeList.appendChild(line);
  });
  function inputs() {
    fields.forEach(function (f) { $(f === 'q' ? 'query' : f).value = state[f]; });
    Object.keys(choiceEls).forEach(function (k) {
      var v = state.set[k] || '', el = choiceEls[k];
      el.value = v;
      if (el.value !== v) el.value = '';
    });
    var active = 0;
    boundEls.forEach(function (b) {
      b[0].value = state[b[1]][b[2]] || '';
      if (bound(b[0].value) !== null) active++;
    });
    $('rangesummary').textContent = WORDS.ranges + (active ? WORDS.active(active) : '');
    if (active) $('ranges').open = true;
    $('latest').checked = state.latest;
    var clear = $('exprclear');
    clear.hidden = !state.expr;
    clear.textContent = WORDS.expr + (state.expr.length > 40 ? state.expr.slice(0, 37) + '…' : state.expr) + ' ✕';
    clear.title = WORDS.showAll(state.expr);
    $('colour').value = state.colour;
  }
  fields.forEach(function (f) {
    var el = $(f === 'q' ? 'query' : f);
    el.addEventListener(el.tagName === 'SELECT' ? 'change' : 'input', function () {
      state[f] = el.value;
      update(false);
    });
  });
  $('exprclear').addEventListener('click', function () { state.expr = ''; inputs(); update(false); });
  $('latest').addEventListener('change', function () { state.latest = $('latest').checked; update(false); });
  $('colour').addEventListener('change', function () { state.colour = $('colour').value; update(false); });
  var list = $('columnlist');
  cols.forEach(function (c) {
    var label = document.createElement('label'), box = document.createElement('input');
    box.type = 'checkbox';
    box.setAttribute('data-key', c.key);
    label.title = c.title;
    label.appendChild(box);
    label.appendChild(document.createTextNode(' ' + c.label));
    list.appendChild(label);
    box.addEventListener('change', function () {
      state.hide = [];
      list.querySelectorAll('input').forEach(function (b) { if (!b.checked) state.hide.push(b.getAttribute('data-key')); });
      update(false);
    });
  });
  function boxes() {
    list.querySelectorAll('input').forEach(function (b) { b.checked = !hidden(byKey[b.getAttribute('data-key')]); });
  }
  // The selection as report.csv has it: its columns in its order, a
  // number in its shortest form (one not finite as "null"), the texts
  // quoted where they must be.
  function csvField(s) { return /[",\r\n]/.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s; }
  var csvCols = D.csv.map(function (key) {
    return byKey[key] || { key: key, at: D[key], num: false };
  });
  function csvValue(i, c) {
    var v = raw(i, c);
    if (v === null || v === undefined) return '';
    if (!c.num) return csvField(String(v));
    if (typeof v !== 'number') return 'null';
    return Object.is(v, -0) ? '-0' : String(v);
  }
  function selectionCsv() {
    var out = [D.csv.join(',')];
    sel.forEach(function (i) {
      out.push(csvCols.map(function (c) { return csvValue(i, c); }).join(','));
    });
    return out.join('\r\n') + '\r\n';
  }
  $('download').addEventListener('click', function () {
    var url = URL.createObjectURL(new Blob([selectionCsv()], { type: 'text/csv;charset=utf-8' }));
    var a = document.createElement('a');
    a.href = url;
    a.download = 'report-selection.csv';
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(function () { URL.revokeObjectURL(url); }, 10000);
  });

  // ---------------------------------------------------------------- plots
  var PALETTE = ['#1f77b4', '#ff7f0e', '#2ca02c', '#d62728', '#9467bd', '#8c564b', '#e377c2',
    '#7f7f7f', '#bcbd22', '#17becf'];
  var batchNames = [], batchOfSource = sources.map(function (s) {
    var k = batchNames.indexOf(s[0]);
    if (k < 0) { k = batchNames.length; batchNames.push(s[0]); }
    return k;
  });
  function ramp(t) {
    if (!(t >= 0)) t = 0;
    if (t > 1) t = 1;
    var a = [44, 123, 182], m = [255, 255, 191], b = [215, 25, 28], c = [];
    for (var k = 0; k < 3; k++) c.push(Math.round(t < 0.5 ? a[k] + (m[k] - a[k]) * t * 2 : m[k] + (b[k] - m[k]) * (t - 0.5) * 2));
    return 'rgb(' + c.join(',') + ')';
  }
  // An axis's span from finite values; positions from halves, so that the
  // span of ±1.7e308 stays finite.
  function span(v, pad) {
    var lo = Infinity, hi = -Infinity;
    for (var k = 0; k < v.length; k++) { if (v[k] < lo) lo = v[k]; if (v[k] > hi) hi = v[k]; }
    if (!v.length) { lo = 0; hi = 1; }
    if (hi / 2 - lo / 2 < 5e-13) {
      var w = Math.max(0.5, Math.abs(lo) * 0.1);
      lo = Math.max(lo - w, -Number.MAX_VALUE); hi = Math.min(hi + w, Number.MAX_VALUE);
    } else if (pad) {
      var p = (hi / 2 - lo / 2) * 0.12;
      lo = Math.max(lo - p, -Number.MAX_VALUE); hi = Math.min(hi + p, Number.MAX_VALUE);
    }
    return { lo: lo, hi: hi, unit: function (x) { return (x / 2 - lo / 2) / (hi / 2 - lo / 2); } };
  }
  function ticks(lo, hi) {
    var out = [], raw5 = (hi / 2 - lo / 2) / 2.5;
    var mag = Math.pow(10, Math.floor(Math.log10(raw5))), m = raw5 / mag;
    var step = (m < 1.5 ? 1 : m < 3.5 ? 2 : m < 7.5 ? 5 : 10) * mag;
    if (!isFinite(step) || !(step > 0)) return { at: out, step: 1 };
    var first = Math.ceil(lo / step) * step;
    for (var k = 0; k < 12; k++) {
      var t = first + k * step;
      if (!isFinite(t) || t > hi) break;
      out.push(Math.abs(t) < step * 1e-9 ? 0 : t);
    }
    return { at: out, step: step };
  }
  function tickLabel(t, step) {
    if (t === 0) return '0';
    if (step >= 1e6 || step < 1e-4) return t.toPrecision(3).replace(/\.?0+e/, 'e');
    return t.toFixed(step >= 1 ? 0 : Math.ceil(-Math.log10(step) - 1e-9));
  }
  var W = 560, H = 360, L = 64, R = W - 16, T = 16, B = H - 44;
  function axes(g, x, y, xl, yl) {
    g.clearRect(0, 0, W, H);
    g.strokeStyle = '#8c959f'; g.fillStyle = '#656d76'; g.font = '11px sans-serif';
    g.beginPath(); g.moveTo(L, T); g.lineTo(L, B); g.lineTo(R, B); g.stroke();
    var xt = ticks(x.lo, x.hi), yt = ticks(y.lo, y.hi);
    g.textAlign = 'center';
    xt.at.forEach(function (t) { g.fillText(tickLabel(t, xt.step), L + x.unit(t) * (R - L), B + 16); });
    g.textAlign = 'right';
    yt.at.forEach(function (t) { g.fillText(tickLabel(t, yt.step), L - 6, B - y.unit(t) * (B - T) + 4); });
    g.fillStyle = '#1f2328'; g.font = '12px sans-serif'; g.textAlign = 'center';
    g.fillText(xl, (L + R) / 2, B + 36);
    g.save(); g.translate(14, (T + B) / 2); g.rotate(-Math.PI / 2); g.fillText(yl, 0, 0); g.restore();
  }
  var tip = document.createElement('div');
  tip.className = 'tip';
  tip.hidden = true;
  body.appendChild(tip);
  function showTip(e, lines) {
    tip.replaceChildren();
    lines.forEach(function (l) { var d = document.createElement('div'); d.textContent = l; tip.appendChild(d); });
    tip.hidden = false;
    tip.style.left = Math.min(e.clientX + 14, window.innerWidth - 360) + 'px';
    tip.style.top = (e.clientY + 14) + 'px';
  }
  function pointLines(i) {
    var r = rows[i], out = [r[2]];
    if (r[5] !== null) out.push(WORDS.setting + stext(r));
    out.push('Alpha ID: ' + r[3] + '  ' + WORDS.batch + sources[r[0]][0]);
    ['sharpe_ratio', 'fitness', 'turnover', 'annual_return', 'max_drawdown'].forEach(function (k) {
      out.push(byKey[k].label + ' (' + k + '): ' + (text(i, byKey[k]) || '—'));
    });
    return out;
  }
  var plots = $('plots'), canvasPlots = [];
  function batchColour(i) { return PALETTE[batchOfSource[rows[i][0]] % PALETTE.length]; }
  function legendFor(el, colourLabel) {
    el.replaceChildren();
    if (state.colour === 'batch') {
      batchNames.slice(0, 20).forEach(function (n, k) {
        var s = document.createElement('span'); s.className = 'swatch';
        s.style.background = PALETTE[k % PALETTE.length];
        el.appendChild(s); el.appendChild(document.createTextNode(n + ' '));
      });
    } else {
      el.textContent = WORDS.colour + colourLabel + WORDS.scale;
    }
  }
  // The plots draw on the canvases that the page holds, each in its frame
  // with its legend and the line of what it left out.
  function scatterPlot(cv, xCol, cCol) {
    var legend = cv.parentNode.querySelector('.legend'), left = cv.parentNode.querySelector('.leftout');
    var grid = null, px = null, py = null, pts = null;
    function draw() {
      var xs = [], ys = [], cs = [], skipped = 0;
      pts = [];
      sel.forEach(function (i) {
        var r = rows[i], x = r[xCol], y = r[SHARPE];
        if (x === null || y === null) return;
        if (typeof x !== 'number' || typeof y !== 'number') { skipped++; return; }
        pts.push(i); xs.push(x); ys.push(y);
        if (typeof r[cCol] === 'number') cs.push(r[cCol]);
      });
      var X = span(xs, true), Y = span(ys, true), C = span(cs, false), g = cv.getContext('2d');
      axes(g, X, Y, byKey[cols.find(function (c) { return c.at === xCol; }).key].label, WORDS.sharpe);
      grid = new Map(); px = new Float64Array(pts.length); py = new Float64Array(pts.length);
      var size = pts.length > 20000 ? 2 : pts.length > 3000 ? 3 : 5;
      for (var k = 0; k < pts.length; k++) {
        var i = pts[k], c = rows[i][cCol];
        px[k] = L + X.unit(xs[k]) * (R - L); py[k] = B - Y.unit(ys[k]) * (B - T);
        g.fillStyle = state.colour === 'batch' ? batchColour(i) : typeof c === 'number' ? ramp(C.unit(c)) : '#999999';
        g.fillRect(px[k] - size / 2, py[k] - size / 2, size, size);
        var cell = Math.floor(px[k] / 8) + ',' + Math.floor(py[k] / 8);
        var list2 = grid.get(cell);
        if (list2) list2.push(k); else grid.set(cell, [k]);
      }
      legendFor(legend, byKey[cols.find(function (c) { return c.at === cCol; }).key].label);
      left.textContent = skipped ? WORDS.skipped(skipped) : '';
      body.setAttribute('data-plotted-' + xCol, String(pts.length));
    }
    function nearest(e) {
      if (!grid) return -1;
      var rect = cv.getBoundingClientRect();
      var x = (e.clientX - rect.left) * W / rect.width, y = (e.clientY - rect.top) * H / rect.height;
      var best = -1, bd = 64;
      for (var dx = -1; dx <= 1; dx++) for (var dy = -1; dy <= 1; dy++) {
        var l = grid.get((Math.floor(x / 8) + dx) + ',' + (Math.floor(y / 8) + dy));
        if (l) l.forEach(function (k) { var d = (px[k] - x) * (px[k] - x) + (py[k] - y) * (py[k] - y); if (d < bd) { bd = d; best = k; } });
      }
      return best < 0 ? -1 : pts[best];
    }
    cv.addEventListener('mousemove', function (e) { var i = nearest(e); if (i < 0) tip.hidden = true; else showTip(e, pointLines(i)); });
    cv.addEventListener('mouseleave', function () { tip.hidden = true; });
    cv.addEventListener('click', function (e) { var i = nearest(e); if (i >= 0) findRow(i); });
    canvasPlots.push(draw);
  }
  function histogramPlot(cv) {
    var left = cv.parentNode.querySelector('.leftout');
    canvasPlots.push(function () {
      var v = [], skipped = 0;
      sel.forEach(function (i) { var s = rows[i][SHARPE]; if (typeof s === 'number') v.push(s); else if (s !== null) skipped++; });
      var X = span(v, false), bins = Math.min(30, Math.max(5, Math.ceil(Math.sqrt(v.length))));
      var counts = new Array(bins).fill(0);
      v.forEach(function (d) { var b = Math.floor(X.unit(d) * bins); counts[b >= 0 ? Math.min(b, bins - 1) : 0]++; });
      var most = Math.max.apply(null, counts), yt = ticks(0, Math.max(most, 1));
      var Y = span([0, Math.max(most, yt.at.length ? yt.at[yt.at.length - 1] : 1)], false), g = cv.getContext('2d');
      axes(g, X, Y, WORDS.sharpe, WORDS.alphas);
      g.fillStyle = '#54aeff';
      var w = (R - L) / bins;
      counts.forEach(function (n, b) { var hgt = Y.unit(n) * (B - T) - Y.unit(0) * (B - T); g.fillRect(L + w * b + 1, B - hgt, Math.max(w - 2, 1), hgt); });
      left.textContent = skipped ? WORDS.skipped(skipped) : '';
      body.setAttribute('data-plotted-histogram', String(v.length));
    });
  }
  plots.querySelectorAll('canvas[data-plot]').forEach(function (cv) {
    var kind = cv.getAttribute('data-plot');
    if (kind === 'histogram') histogramPlot(cv);
    else if (kind === 'turnover') scatterPlot(cv, TURN, FIT);
    else scatterPlot(cv, FIT, TURN);
  });
  // Shows row i in the table, clearing the filters that hide it.
  function findRow(i) {
    if (sel.indexOf(i) < 0) {
      fields.forEach(function (f) { state[f] = ''; });
      state.lo = {}; state.hi = {}; state.set = {};
      state.latest = false;
      state.expr = '';
      inputs();
      update(false);
    }
    found = i;
    var k = sel.indexOf(i);
    wrap.scrollTop = Math.max(0, k * ROW - wrap.clientHeight / 2);
    render();
    wrap.scrollIntoView({ block: 'nearest' });
    body.setAttribute('data-found', String(i));
  }

  // ----------------------------------------------------------- robustness
  // Each expression over the rows of `base`: its variants (distinct
  // settings, "not known" one of them), its records, the least, median
  // (of an even count, the mean of the middle two) and greatest of its
  // finite Sharpe and fitness, and the settings of its best Sharpe (the
  // first record with it). The settings that vary name it; all of them
  // show on hover.
  var RCOLS = [
    { key: 'expression' }, { key: 'variants', num: true }, { key: 'records', num: true },
    { key: 'sharpe_min', num: true }, { key: 'sharpe_med', num: true }, { key: 'sharpe_max', num: true },
    { key: 'fitness_min', num: true }, { key: 'fitness_med', num: true }, { key: 'fitness_max', num: true },
    { key: 'best' }];
  RCOLS.forEach(function (c, k) { c.label = WORDS.rcols[k]; });
  var ROBUST_SHOWN = 500, exprOf = null, exprNames = null;
  function expressionGroups() {
    if (exprOf) return;
    var ids = new Map();
    exprOf = new Int32Array(N); exprNames = [];
    for (var i = 0; i < N; i++) {
      var e = rows[i][2], g = ids.get(e);
      if (g === undefined) { g = exprNames.length; ids.set(e, g); exprNames.push(e); }
      exprOf[i] = g;
    }
  }
  function spread(v) {
    if (!v.length) return [null, null, null];
    v.sort(function (a, b) { return a - b; });
    var m = v.length >> 1;
    return [v[0], v.length % 2 ? v[m] : v[m - 1] / 2 + v[m] / 2, v[v.length - 1]];
  }
  function settingsName(i) {
    var r = rows[i];
    if (r[5] === null) return WORDS.none;
    var parts = choices.map(function (ch) { var v = ch.of[r[5]]; return ch.key + '=' + (v === null ? NONE : v); });
    return parts.length ? parts.join(', ') : stext(r);
  }
  function robustGroups() {
    expressionGroups();
    var G = exprNames.length, count = new Int32Array(G + 1), k, i;
    for (k = 0; k < base.length; k++) count[exprOf[base[k]] + 1]++;
    for (k = 0; k < G; k++) count[k + 1] += count[k];
    var order = new Int32Array(base.length), fill = count.slice(0, G);
    for (k = 0; k < base.length; k++) order[fill[exprOf[base[k]]]++] = base[k];
    var out = [];
    for (var g = 0; g < G; g++) {
      var from = count[g], to = count[g + 1];
      if (from === to) continue;
      var seen = new Set(), sh = [], fi = [], best = -1;
      for (k = from; k < to; k++) {
        i = order[k];
        var r = rows[i];
        seen.add(r[5]);
        if (typeof r[SHARPE] === 'number') {
          sh.push(r[SHARPE]);
          if (best < 0 || r[SHARPE] > rows[best][SHARPE]) best = i;
        }
        if (typeof r[FIT] === 'number') fi.push(r[FIT]);
      }
      var s = spread(sh), f = spread(fi);
      out.push({ g: g, expression: exprNames[g], variants: seen.size, records: to - from,
        sharpe_min: s[0], sharpe_med: s[1], sharpe_max: s[2], fitness_min: f[0], fitness_med: f[1],
        fitness_max: f[2], best: best < 0 ? null : settingsName(best), bestRow: best });
    }
    var key = state.rsort, dir = state.rdir;
    out.sort(function (a, b) {
      var x = a[key], y = b[key];
      if (x === null || y === null) return x === y ? a.g - b.g : x === null ? 1 : -1;
      if (x < y) return -dir;
      if (x > y) return dir;
      return a.g - b.g;
    });
    return out;
  }
  var robustBox = $('robust'), robustNote = $('robustnote');
  function drawRobustness() {
    var groups = robustGroups(), t = document.createElement('table'), head = t.createTHead(), tr = head.insertRow();
    t.id = 'robusttable';
    RCOLS.forEach(function (c) {
      var th = document.createElement('th');
      th.scope = 'col';
      th.textContent = c.label;
      th.setAttribute('data-rkey', c.key);
      if (c.num) th.className = 'num';
      if (state.rsort === c.key) th.setAttribute('aria-sort', state.rdir > 0 ? 'ascending' : 'descending');
      tr.appendChild(th);
    });
    var tb = t.createTBody();
    groups.slice(0, ROBUST_SHOWN).forEach(function (o) {
      var row = tb.insertRow();
      if (o.expression === state.expr) row.className = 'chosen';
      RCOLS.forEach(function (c) {
        var td = row.insertCell(), v = o[c.key];
        td.className = 'r-' + c.key + (c.num ? ' num' : '');
        if (c.key === 'expression') {
          var b = document.createElement('button');
          b.type = 'button';
          b.className = 'expr';
          b.textContent = v;
          b.title = v;
          b.setAttribute('data-g', String(o.g));
          td.appendChild(b);
        } else if (v === null) {
          td.textContent = '—';
        } else {
          td.textContent = c.num && c.key !== 'variants' && c.key !== 'records' ? v.toFixed(4) : String(v);
          if (c.key === 'best') td.title = stext(rows[o.bestRow]) || WORDS.none;
        }
      });
    });
    robustBox.replaceChildren(t);
    robustNote.textContent = WORDS.groups(groups.length) +
      (groups.length > ROBUST_SHOWN ? WORDS.first(ROBUST_SHOWN) : '') + WORDS.sort;
    body.setAttribute('data-robust', String(groups.length));
  }
  robustBox.addEventListener('click', function (e) {
    var b = e.target.closest('button.expr');
    if (b) {
      var ex = exprNames[Number(b.getAttribute('data-g'))];
      state.expr = state.expr === ex ? '' : ex;
      inputs();
      update(false);
      return;
    }
    var th = e.target.closest('th');
    if (!th) return;
    var key = th.getAttribute('data-rkey');
    if (state.rsort === key) state.rdir = -state.rdir;
    else { state.rsort = key; state.rdir = key === 'expression' || key === 'best' ? 1 : -1; }
    writeHash();
    drawRobustness();
  });
  // Drawn with the plots.
  canvasPlots.push(drawRobustness);

  // `plotsLater`: the canvas plots are left to the caller.
  function update(first, plotsLater) {
    select();
    // The rows the page came with go before the header changes: a layout
    // of them under a new header would cost more than drawing the rows.
    if (tbody.rows.length > 100) tbody.replaceChildren();
    header();
    boxes();
    if (!first) writeHash();
    if (!first) wrap.scrollTop = 0;
    render();
    if (!plotsLater) canvasPlots.forEach(function (d) { d(); });
  }
  window.addEventListener('hashchange', function () { readHash(); inputs(); update(true); });
  readHash();
  inputs();
  // The table is shown first; the canvas plots are drawn once it has been
  // painted (or soon, in a tab that paints nothing).
  update(true, true);
  var drawn = false;
  function plotsThenReady() {
    if (drawn) return;
    drawn = true;
    canvasPlots.forEach(function (d) { d(); });
    body.setAttribute('data-ready', '1');
  }
  if (canvasPlots.length) {
    requestAnimationFrame(function () { setTimeout(plotsThenReady, 0); });
    setTimeout(plotsThenReady, 250);
  } else {
    plotsThenReady();
  }
})();
