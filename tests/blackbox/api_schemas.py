"""The API descriptions as the black-box tests hold the backend to them:
every answer a test receives over HTTP and every Socket.IO event must be
what the OpenAPI and AsyncAPI documents say (conftest hooks both clients).

The documents are made from their sources (src/api/description) the way the
build makes them; tests/blackbox/integration/test_api_description.py checks
that the backend serves the very same."""
import importlib.util
import json
import re
from pathlib import Path
from urllib.parse import unquote, urlsplit

import jsonschema

ROOT = Path(__file__).resolve().parents[2]
SOURCES = ROOT / "src" / "api" / "description"

METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")


def _maker():
    spec = importlib.util.spec_from_file_location("api_description", ROOT / "cmake" / "api_description.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def description(name):
    """The document `name` ("openapi", "asyncapi") as the build makes it."""
    return _maker().describe(SOURCES / f"{name}.json", sorted((SOURCES / name).glob("*.json")),
                             ROOT / "src" / "api" / "api_version.h")


def _validator(document, schema, cls):
    return cls(schema, resolver=jsonschema.RefResolver("", document))


def _deref(document, node):
    """`node`, or what its local $ref names, followed through."""
    while isinstance(node, dict) and "$ref" in node:
        target = document
        for part in node["$ref"].removeprefix("#/").split("/"):
            target = target[part.replace("~1", "/").replace("~0", "~")]
        node = target
    return node


def _problems(validator, value):
    """Each way `value` fails its schema, with where. A value that fits none
    of the kinds of an anyOf (a measurement of some device) is told by the
    kind it comes closest to: the one it fails the fewest ways."""
    def told(errors):
        out = []
        for e in errors:
            if e.context:
                branches = {}
                for inner in e.context:
                    branches.setdefault(inner.relative_schema_path[0], []).append(inner)
                out += told(min(branches.values(), key=len))
            else:
                out.append("%s at %s" % (e.message, "/".join(map(str, e.absolute_path)) or "the top"))
        return out
    return told(validator.iter_errors(value))


class HttpDescription:
    """Checks one HTTP answer against the OpenAPI document."""

    def __init__(self, document):
        self.document = document
        self.paths = [(path.strip("/").split("/"), item) for path, item in document["paths"].items()]
        self.validators = {}

    def operation(self, method, path):
        """The path template and operation that describe `method` on `path`;
        of the templates that fit, the one with the most fixed segments, as
        the router takes a fixed route before a "<name>" one."""
        segments = [unquote(s) for s in path.strip("/").split("/")]
        fitting = []
        for template, item in self.paths:
            if len(template) != len(segments):
                continue
            fixed = 0
            for t, s in zip(template, segments):
                if t.startswith("{") and t.endswith("}"):
                    if not s:
                        break
                elif t == s:
                    fixed += 1
                else:
                    break
            else:
                operation = item.get(method.lower()) or (item.get("get") if method.upper() == "HEAD" else None)
                if operation:
                    fitting.append((fixed, "/" + "/".join(template), operation))
        if not fitting:
            return None, None
        _, template, operation = max(fitting, key=lambda f: f[0])
        return template, operation

    def check(self, method, url, status, content_type, body):
        """What is wrong with this answer, as a list of texts (empty: nothing)."""
        path = urlsplit(url).path
        # The Socket.IO transport (described by the AsyncAPI document) and
        # CORS preflights are the server's machinery, not routes.
        if path == "/socket.io" or path.startswith("/socket.io/") and path != "/socket.io/socket.io.js":
            return []
        if method.upper() == "OPTIONS":
            return []
        where = f"{method.upper()} {path} answered {status}"
        media = (content_type or "").split(";")[0].strip().lower()
        template, operation = self.operation(method, path)
        if operation is None:
            # No route: the router's 404 or 405, an error like any other.
            if status < 400:
                return [f"{where}, but no route of the description serves it"]
            response = _deref(self.document, {"$ref": "#/components/responses/Error"})
            key = "no route"
        else:
            responses = operation["responses"]
            key = str(status) if str(status) in responses else "default" if status >= 400 and "default" in responses else None
            if key is None:
                return [f"{where}, a status that {method.upper()} {template} does not describe"]
            response = _deref(self.document, responses[key])
        content = response.get("content")
        if method.upper() == "HEAD":
            return []
        if not content:
            return [f"{where} with a body, where the description has none"] if body else []
        if media not in content:
            return [f"{where} as {media or 'no type'}, where the description has {', '.join(content)}"]
        if media != "application/json":
            return []
        try:
            value = json.loads(body)
        except ValueError as e:
            return [f"{where} with JSON that does not parse: {e}"]
        cache = (template, method.lower(), key, media)
        if cache not in self.validators:
            self.validators[cache] = _validator(self.document, _deref(self.document, content[media]).get("schema", {}),
                                                jsonschema.Draft202012Validator)
        return [f"{where}: {p}" for p in _problems(self.validators[cache], value)]


class StreamDescription:
    """Checks one Socket.IO event against the AsyncAPI document: its name is
    the address of one channel, its one argument that channel's payload."""

    def __init__(self, document):
        self.document = document
        self.channels = []
        for channel in document["channels"].values():
            pattern = "".join("(.+)" if part.startswith("{") else re.escape(part)
                              for part in re.split(r"(\{[^}]+\})", channel["address"]))
            schemas = []
            for message in channel["messages"].values():
                message = _deref(document, message)
                schemas.append(_validator(document, message["payload"], jsonschema.Draft7Validator))
            self.channels.append((re.compile(pattern + r"\Z"), channel["address"], schemas))

    def check(self, event, args):
        for pattern, address, schemas in self.channels:
            if not pattern.match(event):
                continue
            if len(args) != 1:
                return [f"event {event} came with {len(args)} arguments, where {address} has one payload"]
            found = [_problems(schema, args[0]) for schema in schemas]
            if any(not problems for problems in found):
                return []
            return [f"event {event}: {p}" for problems in found for p in problems]
        return [f"event {event} is the address of no channel of the description"]
