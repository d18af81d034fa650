-- Raw bytes for the stand-in driver's programmed replies.
local bytes = {}

-- The unsigned number `value` as `width` little-endian bytes.
function bytes.le(value, width)
  local out = {}
  for i = 1, width do
    out[i] = string.char(value % 256)
    value = math.floor(value / 256)
  end
  return table.concat(out)
end

return bytes
