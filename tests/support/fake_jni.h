// A small JNI environment in C++ for the glue and platform tests, on targets
// without a JVM (armhf under qemu) as on the host. It knows classes with int
// and boolean fields, objects with field values, local and global
// references, pending exceptions and native registration, and it counts
// every JNI call made while an exception is pending (illegal in JNI) and
// every local reference not deleted. The Java harness checks the same code
// against a real JVM; this fake lets a test take classes and fields away.
#ifndef QV_TESTS_FAKE_JNI_H
#define QV_TESTS_FAKE_JNI_H

#include <jni.h>

#include <cstdarg>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qvtest {

// Stands in for a JVM by filling JNI function tables with static functions that find their way
// back to the owning FakeJni through the environment pointer they are given. Class, field, method
// and object handles are plain addresses of structures kept here, so tests can compare them or
// look inside. Tests set up classes and objects directly, run the code under test through env() or
// vm(), and then read the public counters. Failing lookups only set the pending flag, and the code
// under test has to clear it before its next ordinary call.
class FakeJni {
 public:
  // The address of an entry serves as its jfieldID.
  struct Field {
    std::string name, signature;
  };
  struct Class {
    std::string path;
    // IDs point into this container. Removing a field can shift the others, so IDs taken before a
    // removal must be looked up again.
    std::deque<Field> fields;
    int globalToken = 0;  // its address is the class's global reference
    // Holds the result of the last successful registration. The entries are copied, but the name
    // and signature strings they point to are not.
    std::vector<JNINativeMethod> registered;
    bool constructible = true;  // has a public "()V" constructor
    int constructorToken = 0;
  };
  struct Object {
    // Points into classes_, so it is valid only until that class is removed or added again.
    Class* cls;
    std::map<const Field*, jint> ints;
  };

  // Only these entries are filled; the rest of both tables stays null, so code that starts to use
  // another JNI function needs an entry here first.
  FakeJni() {
    fns_.FindClass = &findClass;
    fns_.ExceptionClear = &exceptionClear;
    fns_.ExceptionCheck = &exceptionCheck;
    fns_.NewGlobalRef = &newGlobalRef;
    fns_.DeleteLocalRef = &deleteLocalRef;
    fns_.GetFieldID = &getFieldID;
    fns_.GetObjectClass = &getObjectClass;
    fns_.GetIntField = &getIntField;
    fns_.SetIntField = &setIntField;
    fns_.RegisterNatives = &registerNatives;
    fns_.GetMethodID = &getMethodID;
    fns_.NewObjectV = &newObjectV;  // what the C++ NewObject wrapper calls
    holder_.env.functions = &fns_;
    holder_.owner = this;
    vmFns_.GetEnv = &getEnv;
    vmHolder_.vm.functions = &vmFns_;
    vmHolder_.owner = this;
  }
  // The holders point back to this object and its tables, so a copy would still lead to the
  // original.
  FakeJni(const FakeJni&) = delete;
  FakeJni& operator=(const FakeJni&) = delete;

  JNIEnv* env() { return &holder_.env; }
  JavaVM* vm() { return &vmHolder_.vm; }

  // Adding a path a second time replaces the class, which ends its old field IDs and references
  // and forgets its registered methods.
  Class& addClass(const std::string& path, const std::vector<Field>& fields) {
    auto& c = classes_[path];
    c = std::make_unique<Class>();
    c->path = path;
    c->fields.assign(fields.begin(), fields.end());
    return *c;
  }
  void removeClass(const std::string& path) { classes_.erase(path); }
  // The class must exist, since at() throws otherwise; an unknown field name is ignored.
  void removeField(const std::string& path, const std::string& field) {
    auto& fs = classes_.at(path)->fields;
    for (auto it = fs.begin(); it != fs.end(); ++it)
      if (it->name == field) {
        // The erase invalidates the iterator, so the loop must not continue after it.
        fs.erase(it);
        return;
      }
  }
  Class* cls(const std::string& path) {
    auto it = classes_.find(path);
    return it == classes_.end() ? nullptr : it->second.get();
  }
  // Gives the same address that NewGlobalRef returns for the class, without counting a reference,
  // so a test can compare the two.
  jclass globalRefOf(const std::string& path) {
    Class* c = cls(path);
    return c ? reinterpret_cast<jclass>(&c->globalToken) : nullptr;
  }
  // Matches by name alone and bypasses the environment: a miss returns null and raises no
  // exception.
  jfieldID fieldOf(const std::string& path, const std::string& name) {
    Class* c = cls(path);
    if (!c) return nullptr;
    for (auto& f : c->fields)
      if (f.name == name) return reinterpret_cast<jfieldID>(&f);
    return nullptr;
  }
  // Does not count a local reference, unlike creation through JNI. Objects live as long as the
  // fake, whatever references are deleted.
  jobject newObject(const std::string& path) {
    objects_.push_back(std::make_unique<Object>(Object{cls(path), {}}));
    return reinterpret_cast<jobject>(objects_.back().get());
  }
  // The handle is cast without a lookup, so it must be non-null and come from newObject.
  Object& object(jobject o) { return *reinterpret_cast<Object*>(o); }

  int callsWithPendingException = 0;
  int liveLocalRefs = 0;
  // Only ever grows, since the table has no entry for deleting global references.
  int globalRefs = 0;
  bool pending = false;
  bool getEnvFails = false;

 private:
  struct EnvHolder {
    // Must stay the first member: the JNIEnv pointer handed out is cast back to the holder to
    // reach the owner.
    JNIEnv env;
    FakeJni* owner;
  };
  struct VmHolder {
    // Must stay first for the same reason; getEnv casts the JavaVM pointer back.
    JavaVM vm;
    FakeJni* owner;
  };

  static FakeJni& of(JNIEnv* e) { return *reinterpret_cast<EnvHolder*>(e)->owner; }
  // Every call but the exception functions and DeleteLocalRef is illegal
  // while an exception is pending.
  static FakeJni& entering(JNIEnv* e) {
    FakeJni& f = of(e);
    // The call is counted and then carried out, so a test can run to its end and check for 0.
    if (f.pending) ++f.callsWithPendingException;
    return f;
  }
  // Accepts a class in either form, the Class address used as local reference or its token's
  // address used as global one. Any other handle, an object's included, gives null.
  Class* classOfRef(jobject ref) {
    for (auto& [path, c] : classes_) {
      if (reinterpret_cast<jobject>(c.get()) == ref || reinterpret_cast<jobject>(&c->globalToken) == ref)
        return c.get();
    }
    return nullptr;
  }

  static jclass JNICALL findClass(JNIEnv* e, const char* name) {
    FakeJni& f = entering(e);
    Class* c = f.cls(name);
    if (!c) {
      // The flag takes the place of the exception a JVM would throw; no exception object exists.
      f.pending = true;
      return nullptr;
    }
    ++f.liveLocalRefs;
    return reinterpret_cast<jclass>(c);
  }
  static void JNICALL exceptionClear(JNIEnv* e) { of(e).pending = false; }
  static jboolean JNICALL exceptionCheck(JNIEnv* e) { return of(e).pending ? JNI_TRUE : JNI_FALSE; }
  // Every call for one class returns the same address but adds one to the count.
  static jobject JNICALL newGlobalRef(JNIEnv* e, jobject o) {
    FakeJni& f = entering(e);
    Class* c = f.classOfRef(o);
    if (!c) return nullptr;
    ++f.globalRefs;
    return reinterpret_cast<jobject>(&c->globalToken);
  }
  // Ignores which reference is deleted and only lowers the count, so deleting one twice can hide a
  // leak elsewhere or take the count below 0.
  static void JNICALL deleteLocalRef(JNIEnv* e, jobject) { --of(e).liveLocalRefs; }
  static jfieldID JNICALL getFieldID(JNIEnv* e, jclass clazz, const char* name, const char* sig) {
    FakeJni& f = entering(e);
    Class* c = f.classOfRef(clazz);
    if (c)
      for (auto& fld : c->fields)
        if (fld.name == name && fld.signature == sig) return reinterpret_cast<jfieldID>(&fld);
    f.pending = true;
    return nullptr;
  }
  static jclass JNICALL getObjectClass(JNIEnv* e, jobject o) {
    FakeJni& f = entering(e);
    // Each call hands out a new local reference that the caller has to delete, even for a class
    // seen before.
    ++f.liveLocalRefs;
    return reinterpret_cast<jclass>(f.object(o).cls);
  }
  static jint JNICALL getIntField(JNIEnv* e, jobject o, jfieldID id) {
    FakeJni& f = entering(e);
    // The map lookup creates a missing entry as 0, the default value of a Java int field.
    return f.object(o).ints[reinterpret_cast<const Field*>(id)];
  }
  static void JNICALL setIntField(JNIEnv* e, jobject o, jfieldID id, jint v) {
    FakeJni& f = entering(e);
    f.object(o).ints[reinterpret_cast<const Field*>(id)] = v;
  }
  static jint JNICALL registerNatives(JNIEnv* e, jclass clazz, const JNINativeMethod* m, jint n) {
    FakeJni& f = entering(e);
    Class* c = f.classOfRef(clazz);
    // Refusing a negative count here also keeps the range m to m + n below valid.
    if (!c || n < 0) {
      f.pending = true;
      return JNI_ERR;
    }
    // Replaces the earlier list instead of adding to it, and a count of 0 empties it.
    c->registered.assign(m, m + n);
    return JNI_OK;
  }
  static jmethodID JNICALL getMethodID(JNIEnv* e, jclass clazz, const char* name, const char* sig) {
    FakeJni& f = entering(e);
    Class* c = f.classOfRef(clazz);
    // The constructor without arguments is the one method this environment knows; each other
    // lookup fails like a missing method.
    if (c && c->constructible && std::string(name) == "<init>" && std::string(sig) == "()V")
      return reinterpret_cast<jmethodID>(&c->constructorToken);
    f.pending = true;
    return nullptr;
  }
  // The method ID and arguments are ignored, and no constructor runs: the new object starts with
  // no stored fields.
  static jobject JNICALL newObjectV(JNIEnv* e, jclass clazz, jmethodID, va_list) {
    FakeJni& f = entering(e);
    Class* c = f.classOfRef(clazz);
    if (!c) {
      f.pending = true;
      return nullptr;
    }
    ++f.liveLocalRefs;
    return f.newObject(c->path);
  }
  // The requested version is not looked at. On failure *penv is left untouched, and a pending
  // exception is neither counted nor changed.
  static jint JNICALL getEnv(JavaVM* vm, void** penv, jint) {
    FakeJni& f = *reinterpret_cast<VmHolder*>(vm)->owner;
    if (f.getEnvFails) return JNI_EVERSION;
    *penv = f.env();
    return JNI_OK;
  }

  JNINativeInterface_ fns_{};
  JNIInvokeInterface_ vmFns_{};
  EnvHolder holder_{};
  VmHolder vmHolder_{};
  std::map<std::string, std::unique_ptr<Class>> classes_;
  // Held by pointer so that growth of the vector does not move the objects, whose addresses are
  // the handles in use.
  std::vector<std::unique_ptr<Object>> objects_;
};

}  // namespace qvtest

#endif
