-- wrk script for the token row: a fresh unsigned client assertion per request (random jti, iat now, exp iat + 5,
-- aud from the target host). The fake business tier answers "VerifyJWT" without checking any signature.
local alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"

local function b64url(s)
  local out = {}
  for i = 1, #s, 3 do
    local a, b, c = s:byte(i, i + 2)
    local n = a * 65536 + (b or 0) * 256 + (c or 0)
    local function at(k) return alphabet:sub(k + 1, k + 1) end
    out[#out + 1] = at(math.floor(n / 262144) % 64) .. at(math.floor(n / 4096) % 64)
    if b then out[#out + 1] = at(math.floor(n / 64) % 64) end
    if c then out[#out + 1] = at(n % 64) end
  end
  return table.concat(out)
end

local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("id", threads)
end

local header = b64url('{"alg":"RS384","typ":"JWT"}')
local host, counter = nil, 0
function init(args)
  -- A new seed each round, so jti values of an earlier round whose grants still live are not sent again.
  math.randomseed(os.time() * 1000 + (id or 0))
  host = wrk.headers["Host"] or (wrk.host .. ":" .. wrk.port)
end

function request()
  counter = counter + 1
  local now = os.time()
  local jti = string.format("%d-%d-%d-%d", id or 0, counter, math.random(0, 2147483646), math.random(0, 2147483646))
  local claims = string.format(
    '{"aud":"http://%s/brindlex/aj","exp":%d,"iat":%d,"nbf":%d,"iss":"bench","sub":"bench","jti":"%s"}',
    host, now + 5, now, now, jti)
  local body = "grant_type=client_credentials" ..
    "&client_assertion_type=urn%3Aietf%3Aparams%3Aoauth%3Aclient-assertion-type%3Ajwt-bearer" ..
    "&client_assertion=" .. header .. "." .. b64url(claims) .. ".c2ln"
  return wrk.format("POST", nil, {["Content-Type"] = "application/x-www-form-urlencoded"}, body)
end
