# Writes the wire facts of a tfplugin file (see README.md) from protoc's text form of its descriptor set.
import re
import sys
tok_re = re.compile(r'\s*(?:([A-Za-z_][A-Za-z0-9_]*)\s*(:)?\s*|(\{)|(\})|("(?:[^"\\]|\\.)*")|(-?[0-9]+))')
def parse(text):
    pos=0; stack=[[]]; pending=None
    toks=[]
    while pos < len(text):
        if text[pos].isspace(): pos+=1; continue
        m=tok_re.match(text,pos)
        if not m: raise SystemExit("parse error at %d: %r" % (pos, text[pos:pos+40]))
        pos=m.end()
        name,colon,lb,rb,st,num=m.groups()
        if name is not None:
            if pending is not None:  # enum value identifier
                stack[-1].append((pending,name)); pending=None
            else: pending=name
        elif lb: stack.append([]); stack[-2].append((pending,stack[-1])); pending=None
        elif rb: stack.pop()
        elif st is not None: stack[-1].append((pending, bytes(st[1:-1],'utf-8').decode('unicode_escape'))); pending=None
        elif num is not None: stack[-1].append((pending,int(num))); pending=None
    return stack[0]
def get(node,key,default=None):
    for k,v in node:
        if k==key: return v
    return default
def all_(node,key): return [v for k,v in node if k==key]
TYPES={'TYPE_DOUBLE':'double','TYPE_FLOAT':'float','TYPE_INT64':'int64','TYPE_UINT64':'uint64','TYPE_INT32':'int32',
 'TYPE_BOOL':'bool','TYPE_STRING':'string','TYPE_MESSAGE':'message','TYPE_BYTES':'bytes','TYPE_UINT32':'uint32','TYPE_ENUM':'enum',
 'TYPE_SINT32':'sint32','TYPE_SINT64':'sint64','TYPE_FIXED32':'fixed32','TYPE_FIXED64':'fixed64'}
out=[]
def message(m, prefix):
    full=prefix+'.'+get(m,'name')
    opts=get(m,'options',[])
    entry = get(opts,'map_entry')=='true' if opts else False
    out.append('message %s%s' % (full, ' map_entry' if entry else ''))
    oneofs=[get(o,'name') for o in all_(m,'oneof_decl')]
    for f in all_(m,'field'):
        parts=['field', get(f,'name'), str(get(f,'number')), TYPES[get(f,'type')]]
        if get(f,'type_name'): parts.append(get(f,'type_name'))
        if get(f,'label')=='LABEL_REPEATED': parts.append('repeated')
        if get(f,'proto3_optional')=='true': parts.append('optional')
        elif get(f,'oneof_index') is not None: parts.append('oneof='+oneofs[get(f,'oneof_index')])
        out.append(' '.join(parts))
    for e in all_(m,'enum_type'): enum(e, full)
    for n in all_(m,'nested_type'): message(n, full)
def enum(e, prefix):
    vals=' '.join('%s=%d' % (get(v,'name'), get(v,'number')) for v in all_(e,'value'))
    out.append('enum %s.%s %s' % (prefix, get(e,'name'), vals))
tree=parse(open(sys.argv[1]).read())
for f in all_(tree,'file'):
    if not get(f,'name').startswith('tfplugin'): continue
    pkg=get(f,'package')
    for d in all_(f,'dependency'): out.append('import '+d)
    for e in all_(f,'enum_type'): enum(e, pkg)
    for m in all_(f,'message_type'): message(m, pkg)
    for s in all_(f,'service'):
        for meth in all_(s,'method'):
            parts=['rpc', pkg+'.'+get(s,'name')+'.'+get(meth,'name'), get(meth,'input_type'), get(meth,'output_type')]
            if get(meth,'client_streaming')=='true': parts.append('client_streaming')
            if get(meth,'server_streaming')=='true': parts.append('server_streaming')
            out.append(' '.join(parts))
print('\n'.join(out))
