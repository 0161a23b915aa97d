// Executes the service's batches on the host's object model.
// Handles: 0 is the program's Application object; every object a read or call returns gets a new
// handle (WPS hands out a new wrapper per read, so objects are never compared by identity here).
// Released handles are forgotten before the batch's operations run; the service never refers to
// them again.
var MathwickOps = (function () {
  "use strict";

  function HandleTable(application) {
    this.objects = { 0: application };
    this.next = 1;
  }
  HandleTable.prototype.issue = function (object) {
    var handle = this.next++;
    this.objects[handle] = object;
    return handle;
  };
  HandleTable.prototype.lookup = function (handle) {
    if (!Object.prototype.hasOwnProperty.call(this.objects, handle)) {
      throw new Error("没有这个对象句柄：" + handle);
    }
    return this.objects[handle];
  };
  HandleTable.prototype.release = function (handles) {
    for (var i = 0; i < handles.length; i++) {
      if (handles[i] !== 0) delete this.objects[handles[i]];
    }
  };
  HandleTable.prototype.size = function () {
    return Object.keys(this.objects).length;
  };

  function decode(value, table) {
    if (Array.isArray(value)) {
      return value.map(function (v) { return decode(v, table); });
    }
    if (value !== null && typeof value === "object") {
      if (typeof value.$h === "number") return table.lookup(value.$h);
      if (value.$u === 1) return undefined;
    }
    return value;
  }

  function encode(value, table) {
    if (value === undefined || value === null) return null;
    if (typeof value === "function") return { $m: 1 };
    if (typeof value === "object") {
      if (value instanceof Date) return value.toISOString();
      return { $h: table.issue(value) };
    }
    return value;
  }

  function member(object, name) {
    var value = object[name];
    if (value === undefined && !(name in Object(object))) throw new Error("对象没有成员 " + name);
    return value;
  }

  function runOne(op, table, functions) {
    switch (op.op) {
      case "get": {
        var target = table.lookup(op.h);
        return encode(member(target, op.name), table);
      }
      case "set": {
        table.lookup(op.h)[op.name] = decode(op.value, table);
        return null;
      }
      case "call": {
        var self = table.lookup(op.h);
        var method = member(self, op.name);
        if (typeof method !== "function") throw new Error(op.name + " 不是方法");
        return encode(method.apply(self, decode(op.args || [], table)), table);
      }
      case "item": {
        var collection = table.lookup(op.h);
        if (typeof collection.Item !== "function") throw new Error("对象不是集合");
        return encode(collection.Item.apply(collection, decode(op.args || [], table)), table);
      }
      case "fn": {
        var fn = functions[op.name];
        if (typeof fn !== "function") throw new Error("没有这个批处理函数：" + op.name);
        // A function may hand objects back: `this.keep(object)` gives them a handle.
        var scope = { keep: function (object) { return object == null ? null : { $h: table.issue(object) }; } };
        try {
          return fn.apply(scope, decode(op.args || [], table));
        } catch (e) {
          // A member this WPS lacks, called inside a function, reads as such (not as a refusal).
          var missing = e instanceof TypeError && typeof e.message === "string" && /^(.*) is not a function$/.exec(e.message);
          if (missing) throw new Error(missing[1] + " 不是方法");
          throw e;
        }
      }
      case "ping":
        return "pong";
      default:
        throw new Error("不认识的操作：" + op.op);
    }
  }

  function errorText(e) {
    if (e && typeof e.message === "string" && e.message) return e.message;
    var text = String(e);
    return text || "WPS 调用失败";
  }

  // One reply per batch: every operation is attempted, in order, each with its own result.
  function runBatch(batch, table, functions, inst) {
    table.release(batch.rel || []);
    var results = [];
    var ops = batch.ops || [];
    for (var i = 0; i < ops.length; i++) {
      try {
        results.push({ ok: true, v: runOne(ops[i], table, functions) });
      } catch (e) {
        results.push({ ok: false, err: errorText(e) });
      }
    }
    return { id: batch.id, inst: inst, results: results };
  }

  return { HandleTable: HandleTable, runBatch: runBatch };
})();
