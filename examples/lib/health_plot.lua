-- The picture of a replay (examples/health-replay.lua --plot FILE), drawn
-- by gnuplot: one panel per metric that had a threshold, on one time axis,
-- the metric's value as the module computed it and its threshold as a line
-- for each policy, and each policy's fail-open periods as shaded bands.
-- Every number comes from the replay's results, which hold what the module's
-- status line and traces said of each check; the picture adds nothing the
-- rows do not hold.

local cli = require "health_cli"

local M = {}

-- One colour per policy, in the order given.
local COLOURS = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b"}

local UNITS = {
  rqpct = "run queue", refusalpct = "refused %", estab = "estab./s/CPU",
  scanmb = "MiB/s/CPU", frepct = "free memory %", delta_t = "seconds",
}

local shellQuote = cli.shellQuote

-- A gnuplot string literal of `s`: single-quoted, where gnuplot expands
-- nothing (no backquoted command, no macro, no escape), ' doubled. `s` holds
-- no control character (a line break would end gnuplot's command).
local function gpString(s)
  return "'" .. s:gsub("'", "''") .. "'"
end

-- The picture's file as gnuplot's `set output` takes it: a name that starts
-- with "|" would be a command to pipe into, so a relative name gets "./".
local function outputName(file)
  if file:sub(1, 1) == "/" then return file end
  return "./" .. file
end

-- Why one of the names that go to gnuplot cannot, or nil.
local function refusedName(file, dir, policies)
  local names = {file, dir}
  for _, pol in ipairs(policies) do names[#names + 1] = pol.name end
  for _, name in ipairs(names) do
    if cli.hasControl(name) then
      return 'the name "' .. cli.printable(name) .. '" holds a control character'
    end
  end
end

local function number(v)
  if v == nil or v ~= v or v == math.huge or v == -math.huge then return "NaN" end
  return string.format("%.6g", v)
end

-- A time in seconds since the epoch, to the microsecond.
local function timeNumber(t) return string.format("%.6f", t) end

-- The metrics that had a threshold in some check of some policy, in the
-- status line's order.
local function panels(policies, order)
  local list = {}
  for _, name in ipairs(order) do
    local any = false
    for _, p in ipairs(policies) do
      for _, r in ipairs(p.results) do
        for _, m in ipairs(r.metrics) do
          if m.name == name and m.computed then any = true break end
        end
        if any then break end
      end
      if any then break end
    end
    if any then list[#list + 1] = name end
  end
  return list
end

-- The fail-open periods of a policy, {from, to} in seconds: from the check
-- that entered fail-open to the one that left it, or to the last check.
local function bands(p, checks)
  local list, since = {}, nil
  for k, r in ipairs(p.results) do
    local t = checks[k].sec + checks[k].usec / 1e6
    if r.action == 1 and r.stateIn == "Deactivated" then
      since = t
    elseif since and r.stateOut == "Deactivated" then
      list[#list + 1] = {since, t}
      since = nil
    end
  end
  if since then
    local last = checks[#checks]
    list[#list + 1] = {since, last.sec + last.usec / 1e6}
  end
  return list
end

-- Writes one data file per policy: the time, then value and threshold of each
-- panel's metric (NaN where the module did not compute it).
local function writeData(path, p, checks, names)
  local out = {}
  for k, r in ipairs(p.results) do
    local byName = {}
    for _, m in ipairs(r.metrics) do byName[m.name] = m end
    local cells = {timeNumber(checks[k].sec + checks[k].usec / 1e6)}
    for _, name in ipairs(names) do
      local m = byName[name]
      if m and m.computed then
        cells[#cells + 1] = number(m.value)
        cells[#cells + 1] = number(m.threshold)
      else
        cells[#cells + 1] = "NaN"
        cells[#cells + 1] = "NaN"
      end
    end
    out[#out + 1] = table.concat(cells, " ")
  end
  local f = io.open(path, "wb")
  if not f then return false end
  f:write(table.concat(out, "\n"), "\n")
  return f:close()
end

-- The gnuplot lines that set up the page `file` of `size` for the panels `names`.
local function pageLines(add, file, size, checks, policies, names)
  if file:match("%.svg$") then
    add(string.format("set terminal svg size %d,%d dynamic background rgb 'white' font 'sans,10'", size[1], size[2]))
  else
    add(string.format("set terminal pngcairo size %d,%d background rgb 'white' font 'sans,9'", size[1], size[2]))
  end
  add("set output " .. gpString(outputName(file)))
  add("set termoption noenhanced")  -- names as they are: delta_t, not delta with a subscript
  add("set xdata time")
  add('set timefmt "%s"')
  add('set format x "%H:%M"')
  local final = checks[#checks]
  add("set xrange [" .. timeNumber(checks[1].sec) .. ":" .. timeNumber(final.sec + final.usec / 1e6) .. "]")
  add("set grid xtics ytics lc rgb '#dddddd'")
  -- Room above each panel's highest value or threshold.
  add("set offsets graph 0, graph 0, graph 0.1, 0")
  local titles = {}
  for _, pol in ipairs(policies) do titles[#titles + 1] = pol.name end
  local first = os.date("!%Y-%m-%d %H:%M", checks[1].sec)
  local last = os.date("!%Y-%m-%d %H:%M", final.sec)
  add(string.format("set multiplot layout %d,1 margins 0.08,0.98,0.13,0.95 spacing 0.035 title %s", #names,
                    gpString("fc health check replayed, " .. first .. " to " .. last .. " UTC: "
                             .. table.concat(titles, ", ") .. " (shaded: fail-open, one band per policy)")))
end

-- The gnuplot lines of panel n of `names`: each policy's fail-open bands,
-- value and threshold.
local function panelLines(add, n, names, policies, checks)
  local name = names[n]
  add("unset object")
  local obj = 0
  for i, pol in ipairs(policies) do
    local colour = COLOURS[(i - 1) % #COLOURS + 1]
    for _, b in ipairs(bands(pol, checks)) do
      obj = obj + 1
      -- Each policy's bands in its own slice of the panel's height, so that
      -- overlapping periods of two policies stay apart.
      local lo, hi = (i - 1) / #policies, i / #policies
      add(string.format("set object %d rect from %s, graph %.4f to %s, graph %.4f behind "
                        .. "fc rgb '%s' fs transparent solid 0.18 noborder",
                        obj, timeNumber(b[1]), lo, timeNumber(math.max(b[2], b[1] + 1)), hi, colour))
    end
  end
  add("set ylabel " .. gpString(name .. " (" .. (UNITS[name] or "") .. ")"))
  if n == #names then
    add('set xlabel "time (UTC)"')
    add('set format x "%H:%M"')
  else
    add("unset xlabel")
    add('set format x ""')
  end
  local plots = {}
  for i, pol in ipairs(policies) do
    local colour = COLOURS[(i - 1) % #COLOURS + 1]
    local col = 2 * n
    -- The first policy's value drawn widest, so that the same values of
    -- later policies show on top of it.
    plots[#plots + 1] = string.format("%s using 1:%d with lines lw %g lc rgb '%s' title %s",
                                      gpString(pol.data), col, i == 1 and 2.5 or 1, colour,
                                      gpString(pol.name .. " value"))
    plots[#plots + 1] = string.format("%s using 1:%d with lines lw 2 dt 2 lc rgb '%s' title %s",
                                      gpString(pol.data), col + 1, colour, gpString(pol.name .. " threshold"))
    plots[#plots + 1] = string.format("NaN with boxes fs transparent solid 0.18 noborder lc rgb '%s' title %s",
                                      colour, gpString(pol.name .. " fail-open"))
  end
  -- One legend, below the last panel.
  if n < #names then
    add("unset key")
  else
    add("set key at screen 0.5, screen 0.012 center bottom horizontal maxrows 2 font ',8' samplen 3")
  end
  add("plot " .. table.concat(plots, ", \\\n     "))
end

-- Runs gnuplot over the script `lines`, written in dir; true, or nil and why not.
local function runGnuplot(gnuplot, lines, dir)
  local script = dir .. "/plot.gp"
  local f = io.open(script, "wb")
  if not f then return nil, "cannot write " .. script end
  f:write(table.concat(lines, "\n"), "\n")
  f:close()
  local errPath = dir .. "/plot.err"
  -- -d: no init file (~/.gnuplot and the like), whose commands would run as root.
  local ok = os.execute(shellQuote(gnuplot) .. " -d " .. shellQuote(script) .. " 2> " .. shellQuote(errPath))
  if ok then return true end
  local e = io.open(errPath, "rb")
  local text = e and e:read("*a") or ""
  if e then e:close() end
  -- gnuplot echoes the failing line and a caret under it; what follows says why.
  local said = {}
  for line in text:gmatch("[^\n]+") do
    if line:match("^%s*%^%s*$") then said = {} else said[#said + 1] = line end
  end
  return nil, "gnuplot failed: " .. table.concat(said, "; ")
end

-- Draws the picture into `file` (.png or .svg) of `size` {width, height}
-- pixels; true, or nil and why not. `dir` is a scratch directory.
function M.draw(file, size, checks, policies, dir, order)
  local p = io.popen("command -v gnuplot")
  local gnuplot = p and p:read("*l")
  if p then p:close() end
  if not gnuplot or gnuplot == "" then
    return nil, "gnuplot is not installed (Debian package gnuplot-nox)"
  end
  local refused = refusedName(file, dir, policies)
  if refused then return nil, refused end
  local names = panels(policies, order)
  if #names == 0 then return nil, "no metric had a threshold" end
  for i, pol in ipairs(policies) do
    pol.data = dir .. "/plot" .. i .. ".dat"
    if not writeData(pol.data, pol, checks, names) then return nil, "cannot write " .. pol.data end
  end
  local g = {}
  local function add(s) g[#g + 1] = s end
  pageLines(add, file, size, checks, policies, names)
  for n in ipairs(names) do panelLines(add, n, names, policies, checks) end
  add("unset multiplot")
  return runGnuplot(gnuplot, g, dir)
end

return M
