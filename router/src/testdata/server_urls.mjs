// Generates server_urls.jsonl: what the WHATWG URL parser of Node.js makes of each input, and the
// server-URL normal form (or refusal) that follows from it. Run: node server_urls.mjs > server_urls.jsonl
// Causes of parse failures are named here, since Node reports every failure as "Invalid URL".
const cases = [
  ["http://127.0.0.1:8000/"], ["HTTPS://[FD00::1]/api//"], ["http://10.0.0.7:80"], ["http://10.0.0.7/"],
  ["127.0.0.1:8000", "relative URL without a base"], ["localhost:8000"], ["ftp://10.0.0.7"],
  ["http://10.0.0.7/?x=1"], ["http://10.0.0.7/#"], ["http://user@10.0.0.7/"], ["http://:secret@10.0.0.7/"],
  ["http://10.0.0.7:65536", "invalid port number"], ["http://10.0.0.7:65535/"], ["http://10.0.0.7:0"],
  ["http://10.0.0.7:/x"], ["http://10.0.0.7:8a", "invalid port number"], ["https://example.com"],
  ["https://EXAMPLE.com:443/"], ["http://example.com:0080/v1"], ["http://vllm-0.vllm.svc.cluster.local:8000"],
  ["http://0x7f.1:8000"], ["http://127.1"], ["http://2130706433/"], ["http://0177.0.0.1/"],
  ["http://256.0.0.1", "invalid IPv4 address"], ["http://1.2.3.4.5", "invalid IPv4 address"],
  ["http://1.2.3.09", "invalid IPv4 address"], ["http://foo.09", "invalid IPv4 address"], ["http://127.0.0.1./"],
  ["http://[::1]:8000/"], ["http://[0:0:0:0:0:0:0:1]/"], ["http://[::ffff:192.168.0.1]/"],
  ["http://[2001:db8:0:0:1:0:0:1]/"], ["http://[::1", "invalid IPv6 address"],
  ["http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"], ["http://[fe80::1%25eth0]/", "invalid IPv6 address"],
  ["http://a b/", "invalid domain character"], ["http://a%20b/", "invalid domain character"],
  ["http://exa%41mple.com/"], ["http://bücher.de/"], ["http://MÜNCHEN.de:8080/x"], ["http://ｅｘａｍｐｌｅ.com/"],
  ["http://xn--bcher-kva.de/"], ["http://h/a/./b/../c"], ["http://h/a/%2e%2E/b"], ["http://h/a/.%2e/b/"],
  ["http://h/a b/"], ["http://h/ü"], ["http:\\\\h\\p"], ["http:///h/x"], ["http:h:81/x"], ["  http://h:8000/ \n"],
  ["ht\ttp://h/"], ["http://", "empty host"], ["http://@h/"], ["http://u:p@h/"], ["https://h:443"], ["https://h:80"],
  ["http://h:443"], ["", "relative URL without a base"], ["mailto:a@b"], ["file:///tmp/x"], ["ws://h/"],
  ["router:8080"], ["http://h/a?b#c"], ["http://h/a%2fb"], ["http://h/{x}"], ["http://h////"], ["http://h/api/v1/"],
  ["http://[::]:8080"], ["HTTP://H:8000"], ["http://h:99999999999999999999", "invalid port number"],
  ["http://a..b/"], ["https://例え.テスト/"], ["http://%zz/", "invalid domain character"], ["http://h:8000?x"],
  ["http://1.2.3/"], ["http://0x100000000/", "invalid IPv4 address"], ["http://[::1]:8000/v1/../v2/./x/"],
  ["https://[2001:DB8::A]:8443//"], ["http://h:8000/%7e/"], ["http://user:@h/"], ["1http://h/", "relative URL without a base"],
];
const quote = (s) => JSON.stringify(s).replace(/\\u0009/g, "\\t");
for (const [input, cause] of cases) {
  let node = null;
  try {
    const u = new URL(input);
    const beforeHash = u.href.split("#")[0];
    node = {
      scheme: u.protocol.slice(0, -1), username: u.username, hostname: u.hostname, port: u.port,
      pathname: u.pathname, query: u.search !== "" || beforeHash.includes("?"), fragment: u.hash !== "" || u.href.includes("#"),
    };
  } catch (e) {
    node = null;
  }
  let expect;
  if (!node) {
    if (!cause) throw new Error(`no cause named for the failure of ${input}`);
    expect = { error: `invalid server URL ${quote(input)}`, cause };
  } else {
    if (cause) throw new Error(`${input} parses, but a cause was named`);
    const port = node.port !== "" ? node.port : node.scheme === "http" ? "80" : node.scheme === "https" ? "443" : "";
    if ((node.scheme !== "http" && node.scheme !== "https") || node.hostname === "" || port === "") {
      expect = { error: `server URL ${quote(input)} must be an http or https URL with a host` };
    } else if (node.query || node.fragment || node.username !== "") {
      expect = { error: `server URL ${quote(input)} must not have a query, fragment or user` };
    } else {
      expect = { ok: `${node.scheme}://${node.hostname}:${port}${node.pathname.replace(/\/+$/, "")}` };
    }
  }
  console.log(JSON.stringify({ input, node, expect }));
}
